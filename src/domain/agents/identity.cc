/*
 * Composes an Agent's system prompt and records a reference with a SHA-256 digest for each
 * identity text used. SourceFor picks where the texts come from: embedded prompts for the
 * Assistant, the root folder for other Agents. ComposeSystemPromptFrom renders a runtime prelude
 * from the preload plan, has ComposeIdentitySectionsFrom read SOUL.md and AGENTS.md from the
 * source it is given, and joins the two.
 */
#include "domain/agents/public/identity.h"

#include <time.h>

#include <algorithm>

#include "base/format.h"
#include "platform/digest/digest.h"
#include "platform/filestore/filestore.h"
#include "platform/hostzone/hostzone.h"
#include "platform/paths/paths.h"

namespace domain::agents {

bool IsIdentityFile(std::string_view name) {
  return std::find(kIdentityFiles.begin(), kIdentityFiles.end(), name) != kIdentityFiles.end();
}

// A file that does not exist is not an error here: it gives an empty text and an empty ref. Other
// read failures are returned with the path.
base::Result<IdentityText> ReadWithRef(const std::string& path) {
  base::Result<std::string> data = platform::filestore::ReadWholeFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::kErrNotExist)) return IdentityText{};
    return base::Wrapf(data.error(), "agents: read {}: {}", path, data.error());
  }
  IdentityText out;
  // The digest must be taken before the next line moves the data out.
  out.ref = {path, platform::digest::Sha256Hex(*data)};
  out.text = std::move(data).release_value();
  return out;
}

base::Result<IdentityText> FilesystemSource::Read(std::string_view name) const {
  return ReadWithRef(platform::paths::Join({root_dir_, name}));
}

base::Result<IdentityText> EmbeddedSource::Read(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return IdentityText{};
  return IdentityText{it->second, {"embedded:" + it->first, platform::digest::Sha256Hex(it->second)}};
}

base::Result<EmbeddedSource> AssistantEmbeddedSource() {
  std::string soul = TRY_WRAP(prompts::AssistantSoulText(), "agents: read embedded assistant soul");
  std::string agents = TRY_WRAP(prompts::AssistantInstructions(), "agents: read embedded assistant agents");
  return EmbeddedSource({{"SOUL.md", std::move(soul)}, {"AGENTS.md", std::move(agents)}});
}

base::Result<std::unique_ptr<IdentitySource>> SourceFor(const Agent* agent) {
  if (agent == nullptr) return base::Error::New("agents: nil Agent");
  if (agent->IsAssistant()) {
    EmbeddedSource source = TRY(AssistantEmbeddedSource());
    return std::unique_ptr<IdentitySource>(std::make_unique<EmbeddedSource>(std::move(source)));
  }
  return std::unique_ptr<IdentitySource>(std::make_unique<FilesystemSource>(agent->RootDir()));
}

base::Result<ComposedPrompt> ComposeIdentitySectionsFrom(const Agent* agent, const IdentitySource* source) {
  if (agent == nullptr) return base::Error::New("agents: nil Agent");
  if (source == nullptr) return base::Error::New("agents: nil IdentitySource");
  ComposedPrompt out;
  std::string texts[2];
  constexpr std::string_view kNames[2] = {"SOUL.md", "AGENTS.md"};
  for (int i = 0; i < 2; ++i) {
    IdentityText read = TRY(source->Read(kNames[i]));
    // Both sources report an absent file as empty text, so this one check covers missing and empty
    // alike and stops a prompt without its identity.
    if (read.text.empty()) return base::Errorf("agents: required identity file missing or empty: {}", kNames[i]);
    texts[i] = std::move(read.text);
    // Same order as kNames, so refs[0] belongs to SOUL.md and refs[1] to AGENTS.md.
    out.refs.push_back(std::move(read.ref));
  }
  out.text = prompts::AgentIdentity(agent->id, agent->name, agent->context, agent->role, texts[0], texts[1]);
  return out;
}

std::string FormatTokenBudget(int64_t tokens) {
  if (tokens < 0) return "0";
  return prompts::TokenCountDisplay(tokens);
}

std::string LocalTimezoneLabel() {
  std::string name = platform::hostzone::Name();
  // "Local" is a placeholder that would tell a reader nothing, so it falls through to the
  // abbreviation from the C library, such as "CET".
  if (!name.empty() && name != "Local") return name;
  ::tzset();
  time_t now = ::time(nullptr);
  // localtime_r need not load the zone settings itself, hence the tzset call above.
  struct tm local {};
  if (::localtime_r(&now, &local) != nullptr && local.tm_zone != nullptr && local.tm_zone[0] != '\0') {
    return local.tm_zone;
  }
  return "local timezone";
}

base::Result<prompts::AgentRuntimeData> RuntimePreludeData(const Agent& agent, const preload::PreloadPlan& plan) {
  prompts::AgentRuntimeData data;
  data.agent_id = agent.id;
  data.agent_name = agent.name;
  data.memory_full = plan.memory_md == preload::MemoryMDMode::kFull;
  if (plan.memory_md == preload::MemoryMDMode::kCapped) data.memory_cap_display = FormatTokenBudget(plan.memory_md_cap);
  data.memory_omit = plan.memory_md == preload::MemoryMDMode::kOmit;
  // True only if nothing at all is preloaded. With memory omitted, no conversation budget and 500
  // tokens of signals it is false, and has_signals is true.
  data.preload_none = data.memory_omit && plan.conversation_budget == 0 && plan.signals_budget == 0;
  data.has_transcript_tail = plan.conversation_budget > 0;
  data.has_signals = plan.signals_budget > 0;
  data.transcript_tail_display = FormatTokenBudget(plan.conversation_budget);
  data.local_timezone = LocalTimezoneLabel();
  if (!agent.IsAssistant()) {
    // Returns before the path lookups below, which can fail and fill fields set only for the
    // Assistant.
    data.signals_dir = "signals";
    return data;
  }
  std::string dir = TRY(platform::paths::AgentDir(kAssistantID));
  data.assistant_memory_path = platform::paths::Join({dir, "MEMORY.md"});
  data.assistant_user_path = platform::paths::Join({dir, "USER.md"});
  data.assistant_output_dir = TRY(platform::paths::AgentOutputDir(kAssistantID));
  data.tarnwick_home = TRY(platform::paths::TarnwickHome());
  return data;
}

base::Result<ComposedPrompt> ComposeSystemPromptFrom(const Agent* agent, const IdentitySource* source,
                                                     const preload::PreloadPlan& plan) {
  if (agent == nullptr) return base::Error::New("agents: nil Agent");
  if (source == nullptr) return base::Error::New("agents: nil IdentitySource");
  // Done before the identity is read, so a path failure is reported first and no identity file is
  // opened.
  prompts::AgentRuntimeData data = TRY_WRAP(RuntimePreludeData(*agent, plan), "agents: resolve runtime paths");
  prompts::Audience audience = agent->IsAssistant() ? prompts::Audience::kAssistant : prompts::Audience::kUserAgent;
  std::string runtime = TRY_WRAP(prompts::AgentRuntimePrompt(audience, data), "agents: render runtime prelude");
  ComposedPrompt identity = TRY(ComposeIdentitySectionsFrom(agent, source));
  // Replaces only the text; the refs gathered with the identity sections go out with the full
  // prompt.
  identity.text = prompts::AgentSystemPrompt(runtime, identity.text);
  return identity;
}

}  // namespace domain::agents
