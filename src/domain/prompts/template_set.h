#pragma once
// The template set: every fixed text with which Tarnwick words a model call, written as
// Markdown under src/domain/prompts/templates/ and compiled into the program (packed at build
// time like the web UI's files). Texts are never read from or written to disk at run time.
//
//   <name>.md          13 templates and 6 shared block files ("runtime_*.md", each holding one
//                      named block called like the file)
//   kb/<topic>.md      16 knowledge-base topics
//
// A template is addressed by its name without ".md" ("agent_runtime", "kb/chat"). Rendering
// is strict (engine.h): a key the data lacks is an error. Nothing is cached but the two topic
// lists; every Render reads and parses again. The set is immutable, so every operation may run
// on any thread at the same time.

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/no_destructor.h"
#include "base/result.h"

namespace domain::prompts {

// The file pattern of the shared runtime blocks, the only shared pattern in use.
inline constexpr std::string_view kRuntimeBlocks = "runtime_*.md";

// Who a text is for: a user Agent or the built-in assistant Halvor.
enum class Audience { kUserAgent, kAssistant };

// One knowledge-base topic as served.
struct KBTopic {
  std::string name;     // the file name without ".md"
  std::string summary;  // the third line of the rendered text, trimmed
  std::string body;     // the whole rendered text
  friend bool operator==(const KBTopic&, const KBTopic&) = default;
};

class TemplateSet {
 public:
  // The set compiled into the program, for the whole process.
  static const TemplateSet& Embedded();
  // A set over the given files (path relative to the set's root -> text), for tests.
  explicit TemplateSet(std::map<std::string, std::string, std::less<>> files);
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // The whole file `name` + ".md", unrendered. Error: "prompts: read %s.md: %w", whose cause
  // is base::kErrNotExist when the set has no such file.
  base::Result<std::string> Read(std::string_view name) const;

  // Renders template `name` with `data` as its dot. Each shared pattern ("runtime_*.md") adds
  // the named blocks of every root file it matches; an empty list adds none. Errors:
  // Read's; "prompts: parse %s.md: %w"; "prompts: parse shared sections for %s.md: %w" (the
  // root's name); "prompts: execute %s.md: %w" (a key the data lacks, a block not loaded).
  base::Result<std::string> Render(std::string_view name, const base::json::Value& data,
                                   std::initializer_list<std::string_view> shared = {}) const;
  // The same for a record with TW_JSON_FIELDS: its JSON keys are the names templates use.
  template <class T>
  base::Result<std::string> RenderRecord(std::string_view name, const T& data,
                                         std::initializer_list<std::string_view> shared = {}) const {
    base::json::Value v = TRY(base::json::ToValue(data));
    return Render(name, v, shared);
  }

  // The names of the files directly inside `folder` ("kb"; "" for the root), in byte order.
  std::vector<std::string> List(std::string_view folder) const;

  // --- knowledge-base topics (kb.cc) ---

  // Whether `name` exists for the audience at all: every name for the assistant, only the
  // nine user-Agent topics for a user Agent (compared exactly).
  static bool TopicVisible(std::string_view name, Audience audience);
  // Renders and checks one topic. Outside the audience or without a file: nullopt, no error.
  // Errors: the render errors for "kb/NAME"; "prompts: kb/%s.md: expected a title, blank
  // line, and summary"; "prompts: kb/%s.md: summary is empty".
  base::Result<std::optional<KBTopic>> TopicByName(std::string_view name, Audience audience) const;
  // The audience's topics sorted by name; made once per audience (a topic that fails is left
  // out with a log line) and returned unchanged afterwards.
  const std::vector<KBTopic>& Topics(Audience audience) const;
  // The index for the runtime contract: one line "- `NAME` — SUMMARY" per topic, joined by
  // line feeds; empty without topics.
  std::string KBIndex(Audience audience) const;
  // What get_topic answers: the topic of the name trimmed of white space. Errors: "name is
  // required"; "unknown topic %q; available topics: %s" (the audience's names, joined by
  // ", "); TopicByName's.
  base::Result<KBTopic> GetTopic(std::string_view name, Audience audience) const;

 private:
  friend class base::NoDestructor<TemplateSet>;  // holds the embedded set
  struct EmbeddedTag {};
  TemplateSet(EmbeddedTag, std::map<std::string, std::string_view, std::less<>> files) : files_(std::move(files)) {}
  std::vector<KBTopic> LoadTopics(Audience audience) const;

  std::map<std::string, std::string, std::less<>> owned_;  // tests' files
  std::map<std::string, std::string_view, std::less<>> files_;
  mutable std::once_flag topics_once_[2];
  mutable std::vector<KBTopic> topics_[2];
};

}  // namespace domain::prompts
