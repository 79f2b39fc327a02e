#include "domain/prompts/runtime.h"

#include "base/format.h"
#include "base/strings.h"

namespace domain::prompts {

namespace {

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

const TemplateSet& Set() { return TemplateSet::Embedded(); }

}  // namespace

std::string TokenCountDisplay(int64_t tokens) {
  if (tokens >= 1000) return fmt::format("{}k", tokens / 1000);
  return fmt::format("{}", tokens);
}

base::Result<std::string> RuntimeEnvironment() {
  base::json::Value data = base::json::Value::EmptyObject();
  data.Set("Application", base::json::Value("Tarnwick Desktop"));
  data.Set("OS", base::json::Value("linux"));
  std::string text = TRY(Set().Render("agent_runtime_environment", data));
  return std::string(base::strings::TrimSpace(text));
}

base::Result<std::string> AgentRuntimePrompt(Audience audience, const AgentRuntimeData& data) {
  std::string environment = TRY(RuntimeEnvironment());
  base::json::Value v = TRY(base::json::ToValue(data));
  v.Set("KBIndex", base::json::Value(Set().KBIndex(audience)));
  v.Set("Environment", base::json::Value(std::move(environment)));
  v.Set("TaskRun", base::json::Value(false));
  return Set().Render(audience == Audience::kAssistant ? "agent_runtime_assistant" : "agent_runtime", v,
                      {kRuntimeBlocks});
}

std::string AgentSystemPrompt(std::string_view runtime, std::string_view identity) {
  std::string out = "=== Tarnwick runtime instructions ===\n\n";
  out += TrimTrailingNewlines(runtime);
  out += "\n\n";
  out += identity;
  return out;
}

std::string AgentIdentity(std::string_view agent_id, std::string_view name, std::string_view context,
                          std::string_view role, std::string_view soul, std::string_view agents) {
  std::string head = fmt::format("Name: {}", name);
  if (!context.empty()) head += fmt::format("\nContext: {}", context);
  if (!role.empty()) head += fmt::format("\nRole: {}", role);
  return fmt::format("=== Agent identity ({}) ===\n\n{}", agent_id, head) + "\n\n" +
         fmt::format("=== SOUL.md ({}) ===\n\n{}", agent_id, TrimTrailingNewlines(soul)) + "\n\n" +
         fmt::format("=== AGENTS.md ({}) ===\n\n{}", agent_id, TrimTrailingNewlines(agents)) + "\n\n" +
         "=== End of Agent identity ===";
}

std::string PreambleFile(std::string_view title, std::string_view content) {
  return fmt::format("=== {} ===\n\n{}\n\n", title, TrimTrailingNewlines(content));
}

std::string EmptyPreambleFile(std::string_view title) { return PreambleFile(title, "(empty)"); }

std::string RecentTranscript(std::string_view transcript) {
  std::string out = "=== Recent transcript ===\n\n";
  out +=
      "This is your own recent conversation with the user on this stream, oldest to newest. The new user "
      "message at the end of this prompt continues it directly, so references such as \"it\" or \"again\" "
      "resolve against the latest turns. How far back this window reaches is a user setting. The past turns "
      "are context only: the one request to act on is the new user message.\n";
  out += "\n<conversation-history>\n";
  out += TrimTrailingNewlines(transcript);
  out += "\n</conversation-history>\n\n";
  return out;
}

std::string EarlierSignals(const std::vector<std::string>& lines) {
  std::string out = "=== Earlier signals (from before the recent transcript, newest first) ===\n\n";
  out +=
      "These observations may be incomplete or outdated. Their dates tell when they were recorded, not "
      "necessarily when the events happened.\n";
  out += "\n<source-text source=\"signals\">\n";
  for (const std::string& line : lines) out += line;
  out += "</source-text>\n\n";
  return out;
}

std::string EarlierSignalLine(int64_t unix_ms, std::string_view body, const platform::localtime::Zone& zone) {
  platform::localtime::CivilTime t = zone.At(base::FromUnixMilli(unix_ms));
  return fmt::format("- [{:04}-{:02}-{:02}] {}\n", t.year, t.month, t.day, body);
}

std::string MemoryMDContinues(int64_t shown_tokens, int64_t total_tokens) {
  return fmt::format("[MEMORY.md continues: about {} of its {} tokens are shown here. Read the file for the rest.]",
                     shown_tokens, total_tokens);
}

base::Result<std::string> DefaultSoulText() { return Set().Read("default_soul"); }
base::Result<std::string> DefaultAgentInstructions() { return Set().Read("default_agents"); }
base::Result<std::string> AssistantSoulText() { return Set().Read("assistant_soul"); }
base::Result<std::string> AssistantInstructions() { return Set().Read("assistant_agents"); }

AgentContext AgentContextOf(std::string_view context) {
  return context == "business" ? AgentContext::kBusiness : AgentContext::kPersonal;
}

base::Result<std::string> AgentOnboardingGuide(AgentContext context) {
  return Set().Read(context == AgentContext::kBusiness ? "agent_onboarding_business" : "agent_onboarding_personal");
}

base::Result<std::string> AssistantOnboardingGuide(std::string_view default_user_path) {
  base::json::Value data = base::json::Value::EmptyObject();
  data.Set("DefaultUserPath", base::json::Value(default_user_path));
  return Set().Render("assistant_onboarding", data);
}

base::Result<std::string> HelperSystemPrompt() { return Set().Read("helper_system"); }

base::Result<std::string> EntityPrompt(const std::vector<EntitySignal>& signals) {
  base::json::Value data = base::json::Value::EmptyObject();
  base::json::Value list = TRY(base::json::ToValue(signals));
  data.Set("Signals", list.is_null() ? base::json::Value::EmptyArray() : std::move(list));
  return Set().Render("entity_user", data);
}

}  // namespace domain::prompts
