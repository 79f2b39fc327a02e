// The app-server's requests to the application: approvals and questions, answered through the
// turn's handlers on tasks of their own, or declined at once when nobody can answer them.

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/codex/app_server.h"
#include "platform/codex/approvals.h"
#include "platform/invokers/text.h"

namespace platform::codex {

using base::json::Value;

namespace {

std::string Encode(const Value& v) {
  std::string out;
  base::json::Writer w(out);
  w.Value(v);
  return out;
}

struct ResolvedParams {
  Value request_id;
};
TW_JSON_FIELDS(ResolvedParams, base::json::Field("requestId", &ResolvedParams::request_id))

}  // namespace

base::Error AppServer::Respond(const std::string& id, const Value& result) {
  std::string message = R"({"id":)" + id + R"(,"result":)" + Encode(result) + "}";
  if (base::Error e = Write(message)) return base::Wrapf(e, "invokers/codex: answer approval request: {}", e);
  return {};
}

base::Error AppServer::AnswerApproval(const std::string& id, const std::string& method, const Value& params) {
  ApprovalParams ap;
  const bool decoded = !params.is_null() && !base::json::Decode(params, ap);
  std::shared_ptr<TurnRun> run = decoded ? FindRun(ap.thread_id) : nullptr;
  Approvals* approvals = run ? run->approvals().get() : nullptr;
  if (approvals != nullptr && approvals->handler()) {
    invokers::PermissionRequest request = ApprovalRequest(id, method, ap, run->FileChangeOf(ap.item_id));
    bool started = approvals->Wait(id, [this, approvals, request, method, ap](const base::Context& ctx) {
      base::Result<invokers::PermissionDecision> decision = approvals->handler()(ctx, request);
      invokers::PermissionDecision d;
      if (decision.ok()) d = *decision;
      if (!decision.ok()) d.behavior = std::string(invokers::kDeny);  // a failing handler refuses, silently
      Approvals::Answer answer;
      answer.result = ApprovalResult(method, d.behavior, ap);
      std::string note(base::strings::TrimSpace(d.message));
      if (d.behavior == invokers::kDeny && !note.empty()) {
        const base::Context turn_ctx = approvals->ctx();
        answer.after = [this, turn_ctx, ap, note] { SendDenialNote(turn_ctx, ap.thread_id, ap.turn_id, note); };
      }
      return answer;
    });
    if (started) return {};
  }
  return Respond(id, ApprovalResult(method, invokers::kDeny, ap));
}

void AppServer::SendDenialNote(const base::Context& ctx, const std::string& thread_id, const std::string& turn_id,
                               const std::string& message) {
  Value item = Value::EmptyObject();
  item.Set("type", "text");
  item.Set("text", message);
  Value input = Value::EmptyArray();
  input.Append(std::move(item));
  Value params = Value::EmptyObject();
  params.Set("threadId", thread_id);
  params.Set("expectedTurnId", turn_id);
  params.Set("input", std::move(input));
  if (base::Error e = Call(ctx, "turn/steer", params)) base::log::Printf("codex: send denial note: {}", e);
}

void AppServer::ApprovalResolved(const std::string& thread_id, const Value& params) {
  ResolvedParams rp;
  if (base::json::Decode(params, rp)) return;
  std::shared_ptr<TurnRun> run = FindRun(thread_id);
  if (!run || !run->approvals()) return;
  run->approvals()->Resolved(Encode(rp.request_id));
}

base::Error AppServer::AnswerQuestions(const std::string& id, const Value& params) {
  UserInputParams up;
  const bool decoded = !params.is_null() && !base::json::Decode(params, up);
  std::shared_ptr<TurnRun> run = decoded ? FindRun(up.thread_id) : nullptr;
  Approvals* approvals = run ? run->approvals().get() : nullptr;
  if (approvals != nullptr && approvals->questions()) {
    invokers::QuestionRequest request = QuestionRequestOf(id, up);
    bool started = approvals->Wait(id, [approvals, request](const base::Context& ctx) {
      base::Result<invokers::QuestionReply> reply = approvals->questions()(ctx, request);
      Approvals::Answer answer;
      answer.result = QuestionAnswers(reply.ok() ? &*reply : nullptr);
      return answer;
    });
    if (started) return {};
  }
  return Respond(id, QuestionAnswers(nullptr));
}

}  // namespace platform::codex
