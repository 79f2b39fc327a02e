#pragma once
// The texts of an Agent's fresh provider session and the identity and helper texts, over the
// embedded template set (template_set.h).
//
// A chat Turn's system prompt, as the Agents part composes it:
//
//   std::string contract = TRY(prompts::AgentRuntimePrompt(prompts::Audience::kUserAgent, data));
//   std::string identity = prompts::AgentIdentity(id, name, context, role, soul, agents);
//   std::string system = prompts::AgentSystemPrompt(contract, identity);
//
// and the preload preamble is made of PreambleFile / EmptyPreambleFile sections, RecentTranscript
// and EarlierSignals (of EarlierSignalLine lines), in the order the preload chooses.
//
// Texts come back exactly as the templates make them (no trimming) except the environment
// block. Render errors are the template set's ("prompts: ..."), for the caller to wrap: a
// Turn or task run whose prompt cannot be rendered fails. Every function is stateless and
// safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/prompts/template_set.h"
#include "platform/localtime/localtime.h"

namespace domain::prompts {

// What the Agents part knows about the Agent and its preload when it builds a Turn's system
// prompt. The JSON keys are the names the runtime templates use.
struct AgentRuntimeData {
  std::string agent_id;
  std::string agent_name;
  // The Signal folder relative to the Agent's working folder: "signals" for a user Agent,
  // empty for the assistant, which has no Signal store.
  std::string signals_dir;
  std::string assistant_memory_path;  // the assistant's MEMORY.md (assistant only)
  std::string assistant_output_dir;   // the assistant's output folder (assistant only)
  std::string assistant_user_path;    // the assistant's own USER.md (assistant only)
  std::string tarnwick_home;          // the application home (assistant only)
  bool memory_full = false;           // MEMORY.md is preloaded whole
  // MEMORY.md is preloaded up to a token cap: the cap as TokenCountDisplay shows it; empty
  // otherwise.
  std::string memory_cap_display;
  bool memory_omit = false;             // MEMORY.md is not preloaded
  bool preload_none = false;            // the Agent's Preload level is None
  bool has_signals = false;             // earlier Signals are preloaded
  bool has_transcript_tail = false;     // the recent transcript is preloaded
  std::string transcript_tail_display;  // the transcript budget, as TokenCountDisplay shows it
  std::string local_timezone;           // the label of the host's local time zone
};
TW_JSON_FIELDS(AgentRuntimeData, base::json::Field("AgentID", &AgentRuntimeData::agent_id),
               base::json::Field("AgentName", &AgentRuntimeData::agent_name),
               base::json::Field("SignalsDir", &AgentRuntimeData::signals_dir),
               base::json::Field("AssistantMemoryPath", &AgentRuntimeData::assistant_memory_path),
               base::json::Field("AssistantOutputDir", &AgentRuntimeData::assistant_output_dir),
               base::json::Field("AssistantUserPath", &AgentRuntimeData::assistant_user_path),
               base::json::Field("TarnwickHome", &AgentRuntimeData::tarnwick_home),
               base::json::Field("MemoryFull", &AgentRuntimeData::memory_full),
               base::json::Field("MemoryCapDisplay", &AgentRuntimeData::memory_cap_display),
               base::json::Field("MemoryOmit", &AgentRuntimeData::memory_omit),
               base::json::Field("PreloadNone", &AgentRuntimeData::preload_none),
               base::json::Field("HasSignals", &AgentRuntimeData::has_signals),
               base::json::Field("HasTranscriptTail", &AgentRuntimeData::has_transcript_tail),
               base::json::Field("TranscriptTailDisplay", &AgentRuntimeData::transcript_tail_display),
               base::json::Field("LocalTimezone", &AgentRuntimeData::local_timezone))

// A token count as the runtime texts show it: 1000 or more as whole thousands and "k"
// ("12k" for 12500), a smaller count as the plain number.
std::string TokenCountDisplay(int64_t tokens);

// The environment block ("Current environment": the application, the OS, how users reach it),
// trimmed at both ends.
base::Result<std::string> RuntimeEnvironment();

// The runtime contract that opens a chat Turn's system prompt: `agent_runtime` for a user
// Agent, `agent_runtime_assistant` for the assistant, with the shared runtime blocks, the
// audience's knowledge-base index and the environment block.
base::Result<std::string> AgentRuntimePrompt(Audience audience, const AgentRuntimeData& data);

// "=== Tarnwick runtime instructions ===", a blank line, the contract without its final line
// feeds, a blank line and the identity block.
std::string AgentSystemPrompt(std::string_view runtime, std::string_view identity);

// The Agent identity block: the identity section (Name always; Context and Role when not
// empty), SOUL.md and AGENTS.md (each without its final line feeds) and the end line.
std::string AgentIdentity(std::string_view agent_id, std::string_view name, std::string_view context,
                          std::string_view role, std::string_view soul, std::string_view agents);

// A titled preamble section: "=== TITLE ===", a blank line, the content without its final
// line feeds, and a blank line after it. EmptyPreambleFile shows "(empty)" as the content.
std::string PreambleFile(std::string_view title, std::string_view content);
std::string EmptyPreambleFile(std::string_view title);

// The recent transcript wrapped for the model: heading, the fixed explanation and the
// transcript inside <conversation-history> tags.
std::string RecentTranscript(std::string_view transcript);

// Earlier Signals: heading, the fixed caution and the lines inside a source-text wrapper.
std::string EarlierSignals(const std::vector<std::string>& lines);
// "- [YYYY-MM-DD] BODY\n" with the calendar day of `unix_ms` in `zone` (the host's by default).
std::string EarlierSignalLine(int64_t unix_ms, std::string_view body,
                              const platform::localtime::Zone& zone = platform::localtime::Zone::Local());

// The note that ends a MEMORY.md cut at its token cap (one line, no line feed).
std::string MemoryMDContinues(int64_t shown_tokens, int64_t total_tokens);

// --- identity, onboarding and helper texts ---

// The first SOUL.md and AGENTS.md of a new Agent (written only where the file does not exist).
base::Result<std::string> DefaultSoulText();
base::Result<std::string> DefaultAgentInstructions();
// The assistant's built-in SOUL.md and AGENTS.md (served, never stored).
base::Result<std::string> AssistantSoulText();
base::Result<std::string> AssistantInstructions();

enum class AgentContext { kPersonal, kBusiness };
// The kickoff message of a new user Agent's setup conversation. The conversation passes
// kBusiness exactly when the Agent's context is "business" (see AgentContextOf).
base::Result<std::string> AgentOnboardingGuide(AgentContext context);
// kBusiness for "business", kPersonal for any other context, the empty one included.
AgentContext AgentContextOf(std::string_view context);

// The assistant's onboarding-mode guide, naming the default Profile's shared USER.md.
base::Result<std::string> AssistantOnboardingGuide(std::string_view default_user_path);

// The system prompt of the memory system's helper calls.
base::Result<std::string> HelperSystemPrompt();

// One Signal of an entity-extraction batch.
struct EntitySignal {
  std::string id;
  std::string body;
};
TW_JSON_FIELDS(EntitySignal, base::json::Field("ID", &EntitySignal::id), base::json::Field("Body", &EntitySignal::body))
// The user prompt of entity extraction over `signals`, in their order.
base::Result<std::string> EntityPrompt(const std::vector<EntitySignal>& signals);

}  // namespace domain::prompts
