#pragma once
// The members of the app-server's messages that the application reads. Every other member is
// ignored; absent members decode to empty values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace platform::codex {

struct ErrorMessage {
  std::string message;
};
TW_JSON_FIELDS(ErrorMessage, base::json::Field("message", &ErrorMessage::message))

struct AppServerTurn {
  std::string id;
  std::string status;
  std::optional<ErrorMessage> error;
};
TW_JSON_FIELDS(AppServerTurn, base::json::Field("id", &AppServerTurn::id),
               base::json::Field("status", &AppServerTurn::status), base::json::Field("error", &AppServerTurn::error))

struct FileChangeKind {
  std::string type;
};
TW_JSON_FIELDS(FileChangeKind, base::json::Field("type", &FileChangeKind::type))

struct FileChange {
  std::string path;
  FileChangeKind kind;
  std::string diff;
};
TW_JSON_FIELDS(FileChange, base::json::Field("path", &FileChange::path), base::json::Field("kind", &FileChange::kind),
               base::json::Field("diff", &FileChange::diff))

// One thread item.
struct AppServerItem {
  std::string id;
  std::string type;
  std::string text;
  std::string phase;
  std::vector<std::string> summary;
  std::string command;
  std::optional<std::string> aggregated_output;
  std::optional<int64_t> exit_code;
  std::string server;
  std::string tool;
  base::json::RawMessage arguments;
  base::json::RawMessage result;
  std::string status;
  std::string saved_path;
  std::string revised_prompt;
  base::json::RawMessage failure;
  std::optional<ErrorMessage> error;
  int64_t duration_ms = 0;
  std::string query;
  base::json::RawMessage action;
  std::vector<FileChange> changes;
  std::string kind;
  std::string agent_thread_id;
  std::string agent_path;
  std::vector<std::string> receiver_thread_ids;
  std::optional<std::string> prompt;
};
TW_JSON_FIELDS(AppServerItem, base::json::Field("id", &AppServerItem::id),
               base::json::Field("type", &AppServerItem::type), base::json::Field("text", &AppServerItem::text),
               base::json::Field("phase", &AppServerItem::phase), base::json::Field("summary", &AppServerItem::summary),
               base::json::Field("command", &AppServerItem::command),
               base::json::Field("aggregatedOutput", &AppServerItem::aggregated_output),
               base::json::Field("exitCode", &AppServerItem::exit_code),
               base::json::Field("server", &AppServerItem::server), base::json::Field("tool", &AppServerItem::tool),
               base::json::Field("arguments", &AppServerItem::arguments),
               base::json::Field("result", &AppServerItem::result), base::json::Field("status", &AppServerItem::status),
               base::json::Field("savedPath", &AppServerItem::saved_path),
               base::json::Field("revisedPrompt", &AppServerItem::revised_prompt),
               base::json::Field("failure", &AppServerItem::failure), base::json::Field("error", &AppServerItem::error),
               base::json::Field("durationMs", &AppServerItem::duration_ms),
               base::json::Field("query", &AppServerItem::query), base::json::Field("action", &AppServerItem::action),
               base::json::Field("changes", &AppServerItem::changes), base::json::Field("kind", &AppServerItem::kind),
               base::json::Field("agentThreadId", &AppServerItem::agent_thread_id),
               base::json::Field("agentPath", &AppServerItem::agent_path),
               base::json::Field("receiverThreadIds", &AppServerItem::receiver_thread_ids),
               base::json::Field("prompt", &AppServerItem::prompt))

// The verdict of the app-server's automatic reviewer.
struct AutoApproval {
  std::string status;
  std::string rationale;
};
TW_JSON_FIELDS(AutoApproval, base::json::Field("status", &AutoApproval::status),
               base::json::Field("rationale", &AutoApproval::rationale))

// The params of every notification a turn uses.
struct NotificationParams {
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  std::string delta;
  int64_t started_at_ms = 0;
  int64_t completed_at_ms = 0;
  AppServerItem item;
  AppServerTurn turn;
  base::json::Value token_usage;  // null when absent
  std::string target_item_id;
  std::optional<AutoApproval> review;
};
TW_JSON_FIELDS(NotificationParams, base::json::Field("threadId", &NotificationParams::thread_id),
               base::json::Field("turnId", &NotificationParams::turn_id),
               base::json::Field("itemId", &NotificationParams::item_id),
               base::json::Field("delta", &NotificationParams::delta),
               base::json::Field("startedAtMs", &NotificationParams::started_at_ms),
               base::json::Field("completedAtMs", &NotificationParams::completed_at_ms),
               base::json::Field("item", &NotificationParams::item),
               base::json::Field("turn", &NotificationParams::turn),
               base::json::Field("tokenUsage", &NotificationParams::token_usage),
               base::json::Field("targetItemId", &NotificationParams::target_item_id),
               base::json::Field("review", &NotificationParams::review))

struct TokenBreakdown {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_output_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t total_tokens = 0;
  friend bool operator==(const TokenBreakdown&, const TokenBreakdown&) = default;
};
TW_JSON_FIELDS(TokenBreakdown, base::json::Field("inputTokens", &TokenBreakdown::input_tokens),
               base::json::Field("cachedInputTokens", &TokenBreakdown::cached_input_tokens),
               base::json::Field("outputTokens", &TokenBreakdown::output_tokens),
               base::json::Field("reasoningOutputTokens", &TokenBreakdown::reasoning_output_tokens),
               base::json::Field("cacheWriteInputTokens", &TokenBreakdown::cache_write_input_tokens),
               base::json::Field("totalTokens", &TokenBreakdown::total_tokens))

struct ThreadTokenUsage {
  TokenBreakdown last;
  TokenBreakdown total;
  std::optional<int64_t> model_context_window;
};
TW_JSON_FIELDS(ThreadTokenUsage, base::json::Field("last", &ThreadTokenUsage::last),
               base::json::Field("total", &ThreadTokenUsage::total),
               base::json::Field("modelContextWindow", &ThreadTokenUsage::model_context_window))

// The params of the three approval requests.
struct CommandAction {
  std::string command;
};
TW_JSON_FIELDS(CommandAction, base::json::Field("command", &CommandAction::command))

struct NetworkApprovalContext {
  std::string host;
};
TW_JSON_FIELDS(NetworkApprovalContext, base::json::Field("host", &NetworkApprovalContext::host))

struct ApprovalParams {
  std::string thread_id;
  std::string turn_id;
  std::string item_id;
  std::string approval_id;
  std::string reason;
  std::string command;
  std::string cwd;
  std::vector<CommandAction> command_actions;
  std::optional<NetworkApprovalContext> network_approval_context;
  std::vector<std::string> proposed_execpolicy_amendment;
  std::string grant_root;
  base::json::RawMessage permissions;
};
TW_JSON_FIELDS(ApprovalParams, base::json::Field("threadId", &ApprovalParams::thread_id),
               base::json::Field("turnId", &ApprovalParams::turn_id),
               base::json::Field("itemId", &ApprovalParams::item_id),
               base::json::Field("approvalId", &ApprovalParams::approval_id),
               base::json::Field("reason", &ApprovalParams::reason),
               base::json::Field("command", &ApprovalParams::command), base::json::Field("cwd", &ApprovalParams::cwd),
               base::json::Field("commandActions", &ApprovalParams::command_actions),
               base::json::Field("networkApprovalContext", &ApprovalParams::network_approval_context),
               base::json::Field("proposedExecpolicyAmendment", &ApprovalParams::proposed_execpolicy_amendment),
               base::json::Field("grantRoot", &ApprovalParams::grant_root),
               base::json::Field("permissions", &ApprovalParams::permissions))

// The params of "item/tool/requestUserInput".
struct UserInputOption {
  std::string label;
  std::string description;
};
TW_JSON_FIELDS(UserInputOption, base::json::Field("label", &UserInputOption::label),
               base::json::Field("description", &UserInputOption::description))

struct UserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  bool is_other = false;
  bool is_secret = false;
  std::vector<UserInputOption> options;
};
TW_JSON_FIELDS(UserInputQuestion, base::json::Field("id", &UserInputQuestion::id),
               base::json::Field("header", &UserInputQuestion::header),
               base::json::Field("question", &UserInputQuestion::question),
               base::json::Field("isOther", &UserInputQuestion::is_other),
               base::json::Field("isSecret", &UserInputQuestion::is_secret),
               base::json::Field("options", &UserInputQuestion::options))

struct UserInputParams {
  std::string thread_id;
  std::string item_id;
  std::vector<UserInputQuestion> questions;
};
TW_JSON_FIELDS(UserInputParams, base::json::Field("threadId", &UserInputParams::thread_id),
               base::json::Field("itemId", &UserInputParams::item_id),
               base::json::Field("questions", &UserInputParams::questions))

}  // namespace platform::codex
