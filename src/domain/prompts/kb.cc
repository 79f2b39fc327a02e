// Knowledge-base topics: the procedure documents Agents fetch with get_topic. The runtime
// contract carries only their index; a topic outside an audience does not exist for it.

#include <algorithm>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/prompts/template_set.h"

namespace domain::prompts {

namespace {

constexpr std::string_view kUserAgentTopics[] = {
    "chat",          "files",           "tasks", "skills", "services", "memory-model", "memory-optimization",
    "configuration", "running-tarnwick"};

int Slot(Audience a) { return a == Audience::kAssistant ? 1 : 0; }

}  // namespace

bool TemplateSet::TopicVisible(std::string_view name, Audience audience) {
  if (audience == Audience::kAssistant) return true;
  return std::find(std::begin(kUserAgentTopics), std::end(kUserAgentTopics), name) != std::end(kUserAgentTopics);
}

base::Result<std::optional<KBTopic>> TemplateSet::TopicByName(std::string_view name, Audience audience) const {
  if (!TopicVisible(name, audience)) return std::optional<KBTopic>();
  // Topics are found by exact lookup among the embedded files, never through a path: a name
  // that is not one file name directly inside kb/ finds nothing.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::optional<KBTopic>();
  }
  base::json::Value data = base::json::Value::EmptyObject();
  data.Set("Assistant", base::json::Value(audience == Audience::kAssistant));
  base::Result<std::string> text = Render("kb/" + std::string(name), data);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return std::optional<KBTopic>();
    return text.error();
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = *text;
  while (pieces.size() < 3) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  pieces.push_back(rest);  // the third line when the text has no more, else the rest
  if (pieces.size() < 3 || !pieces[0].starts_with("# ") || !base::strings::TrimSpace(pieces[1]).empty()) {
    return base::Errorf("prompts: kb/{}.md: expected a title, blank line, and summary", name);
  }
  std::string_view summary = base::strings::TrimSpace(pieces[2]);
  if (summary.empty()) return base::Errorf("prompts: kb/{}.md: summary is empty", name);
  return std::optional<KBTopic>(KBTopic{std::string(name), std::string(summary), std::move(text).release_value()});
}

std::vector<KBTopic> TemplateSet::LoadTopics(Audience audience) const {
  std::vector<KBTopic> out;
  for (const std::string& file : List("kb")) {
    std::string_view name = file;
    if (name.size() > 3 && name.ends_with(".md")) name.remove_suffix(3);
    base::Result<std::optional<KBTopic>> topic = TopicByName(name, audience);
    if (!topic.ok()) {
      base::log::Printf("prompts: omit kb topic {} (assistant={}): {}", base::Quote(name),
                        audience == Audience::kAssistant, topic.error());
      continue;
    }
    if (topic->has_value()) out.push_back(std::move(**topic));
  }
  std::sort(out.begin(), out.end(), [](const KBTopic& a, const KBTopic& b) { return a.name < b.name; });
  return out;
}

const std::vector<KBTopic>& TemplateSet::Topics(Audience audience) const {
  int slot = Slot(audience);
  std::call_once(topics_once_[slot], [&] { topics_[slot] = LoadTopics(audience); });
  return topics_[slot];
}

std::string TemplateSet::KBIndex(Audience audience) const {
  std::string out;
  for (const KBTopic& t : Topics(audience)) {
    if (!out.empty()) out += '\n';
    out += "- `" + t.name + "` \u2014 " + t.summary;
  }
  return out;
}

base::Result<KBTopic> TemplateSet::GetTopic(std::string_view name, Audience audience) const {
  std::string_view trimmed = base::strings::TrimSpace(name);
  if (trimmed.empty()) return base::Error::New("name is required");
  std::optional<KBTopic> topic = TRY(TopicByName(trimmed, audience));
  if (topic) return std::move(*topic);
  std::string names;
  for (const KBTopic& t : Topics(audience)) {
    if (!names.empty()) names += ", ";
    names += t.name;
  }
  return base::Errorf("unknown topic {}; available topics: {}", base::Quote(trimmed), names);
}

}  // namespace domain::prompts
