#pragma once
// Where an Agent's identity texts come from and the system prompt of a fresh provider
// session: the runtime instructions rendered for the Agent and its preload plan, then the
// identity block made of SOUL.md and AGENTS.md.
//
//   std::unique_ptr<IdentitySource> source = TRY(SourceFor(&agent));
//   ComposedPrompt prompt = TRY(ComposeSystemPromptFrom(&agent, source.get(), plan));
//   // prompt.text goes to the provider; prompt.refs records what it was built from.
//
// Stateless; every call reads the files again; safe on any thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/prompts/runtime.h"

namespace domain::agents {

// The identity files at the root of an Agent folder; the only names the file operations take.
inline constexpr std::array<std::string_view, 4> kIdentityFiles = {"SOUL.md", "AGENTS.md", "MEMORY.md", "USER.md"};
bool IsIdentityFile(std::string_view name);

// Where a text put into a prompt came from: its path ("embedded:NAME" for a built-in text)
// and the SHA-256 of its bytes in lowercase hex. Empty for a missing file.
struct FileRef {
  std::string path;
  std::string hash;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

struct IdentityText {
  std::string text;
  FileRef ref;
};

class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  // A missing file is no error: it reads as an empty text with an empty reference.
  virtual base::Result<IdentityText> Read(std::string_view name) const = 0;
};

// The files of an Agent folder.
class FilesystemSource final : public IdentitySource {
 public:
  explicit FilesystemSource(std::string root_dir) : root_dir_(std::move(root_dir)) {}
  base::Result<IdentityText> Read(std::string_view name) const override;

 private:
  std::string root_dir_;
};

// Texts held in memory (the built-in assistant's); names it does not hold read as missing.
class EmbeddedSource final : public IdentitySource {
 public:
  explicit EmbeddedSource(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  base::Result<IdentityText> Read(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The assistant's built-in SOUL.md and AGENTS.md; a user Agent's folder. "agents: nil Agent"
// without a record.
base::Result<std::unique_ptr<IdentitySource>> SourceFor(const Agent* agent);
base::Result<EmbeddedSource> AssistantEmbeddedSource();

// The file's text with its reference; a missing file gives an empty text and reference.
base::Result<IdentityText> ReadWithRef(const std::string& path);

struct ComposedPrompt {
  std::string text;
  std::vector<FileRef> refs;  // SOUL.md, then AGENTS.md
};

// The identity block. SOUL.md and AGENTS.md must both hold text.
base::Result<ComposedPrompt> ComposeIdentitySectionsFrom(const Agent* agent, const IdentitySource* source);
// The system prompt of a fresh provider session.
base::Result<ComposedPrompt> ComposeSystemPromptFrom(const Agent* agent, const IdentitySource* source,
                                                     const preload::PreloadPlan& plan);

// What the runtime instructions are rendered from.
base::Result<prompts::AgentRuntimeData> RuntimePreludeData(const Agent& agent, const preload::PreloadPlan& plan);

// The local time zone's name for prompts (Europe/Berlin), else the abbreviation in effect now
// (CET), else "local timezone".
std::string LocalTimezoneLabel();

// A token budget as the prompts show it: 1000 or more in whole thousands with "k", a negative
// one as 0.
std::string FormatTokenBudget(int64_t tokens);

}  // namespace domain::agents
