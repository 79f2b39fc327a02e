#pragma once
// The vocabulary of every provider CLI call: what one turn takes (Request) and gives back
// (Outcome: a Response and an error), the chunks it streams, the callbacks that answer
// permission prompts and questions, the Invoker interfaces and the optional one-operation
// capabilities an adapter may offer.
//
// Text enumerations (Role, PermissionKind, ...) are plain strings with named constants: the
// CLIs and the stored records may carry values this build does not know, and those must pass
// through unchanged.
//
// Capabilities are separate small interfaces; a caller holding an Invoker asks for one with
// Offers<T>() (a dynamic cast) and simply skips the feature when the adapter lacks it:
//
//   if (auto v = invokers::Offers<invokers::VersionInspector>(inv)) version = v->InspectVersion(ctx, path);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace platform::invokers {

// --- text enumerations ---

// The role a call serves.
using Role = std::string;
inline constexpr std::string_view kRoleAgent = "agent";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleEntity = "entity";
// True for "agent" only.
bool IsAgent(std::string_view role);
// True for "agent" and "assistant": the roles whose turns get tools, permission and question
// handling.
bool ToolUsing(std::string_view role);

using PermissionKind = std::string;
inline constexpr std::string_view kPermissionCommand = "command";
inline constexpr std::string_view kPermissionNetwork = "network";
inline constexpr std::string_view kPermissionEdit = "edit";
inline constexpr std::string_view kPermissionTool = "tool";

using PermissionRuleKind = std::string;
inline constexpr std::string_view kRuleCommandPrefix = "command_prefix";
inline constexpr std::string_view kRuleCommand = "command";
inline constexpr std::string_view kRuleDomain = "domain";
inline constexpr std::string_view kRulePath = "path";
inline constexpr std::string_view kRuleTool = "tool";
inline constexpr std::string_view kRuleOther = "other";

// Any value other than these three counts as a refusal.
using PermissionBehavior = std::string;
inline constexpr std::string_view kAllowOnce = "allow_once";
inline constexpr std::string_view kAllowAlways = "allow_always";
inline constexpr std::string_view kDeny = "deny";

using InstallationMethod = std::string;
inline constexpr std::string_view kMethodHomebrew = "homebrew";
inline constexpr std::string_view kMethodNPM = "npm";
inline constexpr std::string_view kMethodOfficial = "official";
inline constexpr std::string_view kMethodUnknown = "unknown";

// "install" with an Installation whose path is set is a reinstall over it.
using SetupOperation = std::string;
inline constexpr std::string_view kSetupInstall = "install";
inline constexpr std::string_view kSetupUpdate = "update";

// The kinds of StreamChunk.
inline constexpr std::string_view kChunkText = "text";
inline constexpr std::string_view kChunkReasoning = "reasoning";
inline constexpr std::string_view kChunkToolUse = "tool_use";
inline constexpr std::string_view kChunkToolResult = "tool_result";
inline constexpr std::string_view kChunkUsage = "usage";
inline constexpr std::string_view kChunkPermissionReview = "permission_review";
// The provider session the CLI works in, in `text`, as soon as the CLI names it: a caller can
// keep it before the call returns, so that work cut short can be resumed.
inline constexpr std::string_view kChunkSession = "session";
inline constexpr std::string_view kChunkRetry = "retry";

// --- permission and question round trips ---

struct PermissionRule {
  PermissionRuleKind kind;
  std::string tool;
  std::string value;  // the command, prefix, domain or path the rule covers
};

struct PermissionRequest {
  std::string id;
  std::string tool_call_id;
  PermissionKind kind;
  std::string tool;
  std::string reason;
  std::string command;  // kind "command"
  std::string dir;
  std::string path;  // kind "edit"
  std::string diff;
  std::string host;   // kind "network"
  std::string input;  // the raw tool input as JSON text
  bool can_always_allow = false;
  std::vector<PermissionRule> always_allow;
};

struct PermissionDecision {
  PermissionBehavior behavior;
  std::string message;  // given back to the CLI, mainly the reason for a denial
};

struct QuestionOption {
  std::string label;
  std::string description;
};

struct Question {
  std::string id;
  std::string header;
  std::string text;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  bool allow_other = false;
  bool secret = false;
};

struct QuestionRequest {
  std::string id;
  std::string tool_call_id;
  std::vector<Question> questions;
};

struct QuestionAnswer {
  std::string question_id;
  std::vector<std::string> selected;
  std::string other;
  // The selected labels in order, then `other` trimmed of surrounding white space when that
  // is not empty.
  std::vector<std::string> Values() const;
};

struct QuestionReply {
  std::vector<QuestionAnswer> answers;
  bool dismissed = false;
};

using PermissionHandler =
    std::function<base::Result<PermissionDecision>(const base::Context&, const PermissionRequest&)>;
using QuestionHandler = std::function<base::Result<QuestionReply>(const base::Context&, const QuestionRequest&)>;

// The turn's tools endpoint with the callbacks that admit the CLI's own thread and turn ids
// to that turn's tools; an error means the tool host refused them.
struct MCPConnection {
  std::string url;
  std::function<base::Error(std::string_view thread_id, std::string_view turn_id)> bind_turn;
  std::function<base::Error(std::string_view thread_id, std::string_view turn_id)> bind_subagent_turn;
};

// --- one turn ---

struct Request {
  std::string provider;  // "anthropic", "openai", or a Pi provider id
  Role role;
  std::string model;
  std::string system_prompt;
  std::string prompt;
  std::string working_dir;
  std::string effort;        // empty leaves it to the CLI
  std::string service_tier;  // "fast" or empty
  std::string permission_mode;
  PermissionHandler permissions;  // empty when absent
  QuestionHandler questions;      // empty when absent
  std::string session_id;         // empty starts a fresh session
  std::string mcp_url;
  std::optional<MCPConnection> mcp_connection;
  std::string output_schema;
  // > 0: the turn's limit; otherwise the adapter's time-out callback, then its own default;
  // still <= 0 means no limit.
  base::Duration timeout{0};
  int64_t raw_stdout_limit = 0;  // <= 0 captures nothing
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t context_window = 0;
  int64_t first_round_prompt_tokens = 0;
  int64_t last_round_prompt_tokens = 0;
  int64_t last_round_context_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct SubagentUsage {
  std::string model;
  Usage usage;
  bool cost_included = false;  // already part of the turn's cost
};

struct ToolCall {
  std::string id;
  std::string name;
  base::json::RawMessage input;
  std::string parent_id;  // the enclosing tool call or sub-agent thread; empty for the turn's own
  std::string output;
  bool is_error = false;
  // The CLI's own permission mode refused the call before it ran (not a denial the user gave
  // on a permission card): the chat says which setting to change.
  bool refused = false;
  // Refused because the mode cannot run here at all (auto mode without its safety check): no
  // call is let through until the mode changes.
  bool mode_unavailable = false;
  int64_t use_ts = 0;     // Unix ms; 0 when unknown
  int64_t result_ts = 0;  // Unix ms; 0 when unknown
};

struct GeneratedImage {
  std::string saved_path;
  std::string base64;  // never written into any JSON form
};

struct Response {
  std::string invoker_version;
  std::vector<std::string> available_tools;
  std::string text;
  std::string session_id;
  Usage usage;
  double cost_usd = 0;
  bool cost_reported = false;
  std::optional<double> reported_cost_usd;
  std::vector<base::json::RawMessage> reported_usage;
  base::Duration latency{0};
  std::vector<SubagentUsage> subagent_usage;
  std::vector<ToolCall> tool_calls;
  std::vector<GeneratedImage> generated_images;
  std::vector<std::string> reasoning;
  std::string raw_stdout;  // sanitised capture; empty when the limit was <= 0
  std::string raw_stderr;
};

// What a turn gives back. A failed turn still carries what is known (standard error, raw
// output, usage so far), which the event log records next to the error.
struct Outcome {
  Response response;
  base::Error error;
};

struct PermissionReview {
  std::string tool_call_id;
  std::string reviewer;
  bool approved = false;
  std::string rationale;
};

// The CLI's model call failed and it is trying again on its own.
struct RetryNotice {
  int attempt = 0;       // the attempt about to start, 1 for the first retry
  int max_retries = 0;   // 0 when the CLI did not say
  int http_status = 0;   // 0 when the call failed without an HTTP answer
  int64_t delay_ms = 0;  // how long the CLI waits before it
};

struct StreamChunk {
  std::string kind;
  std::string text;
  bool message_start = false;  // first piece of a new assistant message
  int64_t ts = 0;              // Unix ms when the chunk was made
  ToolCall tool_call;
  Usage usage;
  std::optional<PermissionReview> review;
  std::optional<RetryNotice> retry;
};

using StreamHandler = std::function<void(const StreamChunk&)>;

// --- setup vocabulary ---

struct Installation {
  std::string path;           // absolute, cleaned, as found on the search path
  std::string resolved_path;  // the same with symbolic links resolved
  InstallationMethod method;
  friend bool operator==(const Installation&, const Installation&) = default;
};

struct CLIInfo {
  std::string display_name;
  std::string npm_package;
};

struct SetupStep {
  std::string description;
  std::string command;  // a command line for the shell
  bool needs_sudo = false;
  // For a command made with DownloadAndRun: how a failed download is told ("Could not
  // download the … installer"); the download's own reason follows it.
  std::string download_failure = {};
};

struct ModelOffering {
  std::string provider;
  std::string id;
  std::string label;
  int64_t context_window = 0;
  std::vector<std::string> reasoning_levels;  // empty for none
};

struct AuthenticationProvider {
  std::string id;  // "openai-codex", "openrouter", ...
  std::string sign_in_hint;
};

struct SignInNotice {
  std::string message;
  std::string url;
  std::string code;
  std::string warning;
};
TW_JSON_FIELDS(SignInNotice, base::json::Field("message", &SignInNotice::message),
               base::json::OmitEmpty("url", &SignInNotice::url), base::json::OmitEmpty("code", &SignInNotice::code),
               base::json::OmitEmpty("warning", &SignInNotice::warning))

struct SignInPrompt {
  std::string kind;
  std::string message;
  std::string placeholder;
};
TW_JSON_FIELDS(SignInPrompt, base::json::Field("kind", &SignInPrompt::kind),
               base::json::Field("message", &SignInPrompt::message),
               base::json::OmitEmpty("placeholder", &SignInPrompt::placeholder))

struct SignInInteraction {
  // Asks the user; returns the answer text.
  std::function<base::Result<std::string>(const base::Context&, const SignInPrompt&)> prompt;
  std::function<void(const SignInNotice&)> notify;
};

// --- interfaces ---

// One adapter. Implementations are safe to call from several threads at once.
class Invoker {
 public:
  virtual ~Invoker() = default;
  // Runs one turn to its end.
  virtual Outcome Invoke(const base::Context& ctx, const Request& req) = 0;
  // "claude", "codex", "pi". Must not use the Registry (Register calls it under its lock).
  virtual std::string Name() const = 0;
  // Whether the adapter can serve the tool-using roles.
  virtual bool SupportsAgentRole() const = 0;
};

// An Invoker that also streams: the same turn, every event also passed to `on_chunk` as it
// arrives (on the adapter's reading thread; the handler must not block for long).
class Streamer : public Invoker {
 public:
  virtual Outcome InvokeStream(const base::Context& ctx, const Request& req, const StreamHandler& on_chunk) = 0;
};

class CLIDescriber {
 public:
  virtual ~CLIDescriber() = default;
  virtual invokers::CLIInfo CLIInfo() const = 0;
};

class BinaryLocator {
 public:
  virtual ~BinaryLocator() = default;
  // The executable path, or nullopt when the CLI is not found.
  virtual std::optional<std::string> ResolveBinary() const = 0;
};

class InstallationResolver {
 public:
  virtual ~InstallationResolver() = default;
  virtual std::vector<Installation> ResolveInstallations() const = 0;
};

class ExecutablePinner {
 public:
  virtual ~ExecutablePinner() = default;
  // A copy of the adapter bound to `path`.
  virtual std::shared_ptr<Invoker> WithExecutable(const std::string& path) const = 0;
};

class ExecutableRetirer {
 public:
  virtual ~ExecutableRetirer() = default;
  // Stops what the adapter keeps running for that executable.
  virtual base::Error RetireExecutable(const std::string& path) = 0;
};

class VersionInspector {
 public:
  virtual ~VersionInspector() = default;
  virtual base::Result<std::string> InspectVersion(const base::Context& ctx, const std::string& path) = 0;
};

class AuthenticationProber {
 public:
  virtual ~AuthenticationProber() = default;
  // Whether the CLI is signed in.
  virtual base::Result<bool> ProbeAuthentication(const base::Context& ctx, const std::string& path) = 0;
};

class SignInCommander {
 public:
  virtual ~SignInCommander() = default;
  // A shell command line for a terminal.
  virtual base::Result<std::string> SignInCommand(const std::string& path) const = 0;
};

class SetupPlanner {
 public:
  virtual ~SetupPlanner() = default;
  // The steps, or nullopt when there is no plan for this case.
  virtual std::optional<std::vector<SetupStep>> SetupPlan(const SetupOperation& op, const Installation& inst) const = 0;
};

class ProviderSignInCommander {
 public:
  virtual ~ProviderSignInCommander() = default;
  // Terminal instructions text.
  virtual base::Result<std::string> ProviderSignInCommand(const std::string& path,
                                                          const std::string& provider) const = 0;
};

class ModelQuerier {
 public:
  virtual ~ModelQuerier() = default;
  virtual base::Result<std::vector<ModelOffering>> QueryModels(const base::Context& ctx, const std::string& path) = 0;
};

class ProviderAuthenticator {
 public:
  virtual ~ProviderAuthenticator() = default;
  // Assisted in-app sign-in.
  virtual base::Error Authenticate(const base::Context& ctx, const std::string& path, const std::string& provider,
                                   const SignInInteraction& io) = 0;
};

class ProviderAuthenticationProber {
 public:
  virtual ~ProviderAuthenticationProber() = default;
  virtual std::vector<AuthenticationProvider> AuthenticationProviders() const = 0;
  virtual base::Result<bool> ProbeProviderAuthentication(const base::Context& ctx, const std::string& path,
                                                         const std::string& provider) = 0;
};

// The capability `Cap` of `inv`, or nullptr when the adapter does not offer it. The result
// shares ownership with `inv`.
template <class Cap>
std::shared_ptr<Cap> Offers(const std::shared_ptr<Invoker>& inv) {
  return std::dynamic_pointer_cast<Cap>(inv);
}
template <class Cap>
Cap* Offers(Invoker* inv) {
  return dynamic_cast<Cap*>(inv);
}

}  // namespace platform::invokers
