#pragma once
// Approval and question requests of a Codex turn: the permission presets the turn runs under,
// how a request is put to the caller's handler and answered, and the pending answers of one
// turn, each on a task of its own so several can wait on the user while the reader goes on.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/codex/protocol.h"
#include "platform/codex/signals.h"
#include "platform/invokers/contract.h"

namespace platform::codex {

inline constexpr std::string_view kMethodCommandApproval = "item/commandExecution/requestApproval";
inline constexpr std::string_view kMethodPermissionsApproval = "item/permissions/requestApproval";
inline constexpr std::string_view kMethodFileChangeApproval = "item/fileChange/requestApproval";
inline constexpr std::string_view kMethodRequestUserInput = "item/tool/requestUserInput";

// What a permission mode sends to the app-server.
struct Preset {
  std::string sandbox_mode;
  base::json::Value sandbox_policy;
  std::string approval_policy;
  std::string approvals_reviewer;
};

// The preset of a permission mode; empty is full access. Any other unknown mode fails with
// "invokers/codex: unknown permission mode %q": a misspelt or stale mode must not silently
// turn every check off.
base::Result<Preset> PresetFor(std::string_view mode);

// One shell command from words: words that are empty or hold a shell metacharacter are
// single-quoted.
std::string ShellJoin(const std::vector<std::string>& words);

// The request put to the permission handler. `file_change` is the paths and diff of the
// item's started file change, when known.
invokers::PermissionRequest ApprovalRequest(const std::string& id, std::string_view method,
                                            const ApprovalParams& params,
                                            const std::optional<std::pair<std::string, std::string>>& file_change);
// The reply to an approval request for a decision's behavior.
base::json::Value ApprovalResult(std::string_view method, std::string_view behavior, const ApprovalParams& params);

// The reply to a question request; {"answers": {}} for none.
base::json::Value QuestionAnswers(const invokers::QuestionReply* reply);
// The questions put to the question handler.
invokers::QuestionRequest QuestionRequestOf(const std::string& id, const UserInputParams& params);

// The pending answers of one turn (tool-using roles only). Made by the turn driver and
// stopped when the turn call returns, so no prompt outlives its turn.
class Approvals {
 public:
  // Writes {"id": id, "result": result} to the app-server.
  using Respond = std::function<base::Error(const std::string& id, const base::json::Value& result)>;
  // The reply to write and what to do once it was written (may be empty).
  struct Answer {
    base::json::Value result;
    std::function<void()> after;
  };

  Approvals(base::Context ctx, invokers::PermissionHandler handler, invokers::QuestionHandler questions,
            Respond respond);
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;
  ~Approvals() { Stop(); }

  const base::Context& ctx() const { return ctx_; }
  const invokers::PermissionHandler& handler() const { return handler_; }
  const invokers::QuestionHandler& questions() const { return questions_; }
  // Starts answering request `id` on a task of its own: `answer` runs with a context that ends
  // when the request is resolved elsewhere, the approvals stop or the turn's context ends; its
  // reply is written only when that context is still live. False once stopped (nothing runs).
  bool Wait(const std::string& id, std::function<Answer(const base::Context&)> answer) EXCLUDES(mu_);
  // The app-server settled request `id` itself: its pending answer is withdrawn.
  void Resolved(const std::string& id) EXCLUDES(mu_);
  // Withdraws every pending answer and waits until their tasks have ended.
  void Stop() EXCLUDES(mu_);

 private:
  base::Context ctx_;
  invokers::PermissionHandler handler_;
  invokers::QuestionHandler questions_;
  Respond respond_;
  base::Mutex mu_;
  std::map<std::string, base::CancelFunc> pending_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  base::ThreadGroup group_;
};

}  // namespace platform::codex
