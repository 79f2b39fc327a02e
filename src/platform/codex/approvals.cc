/*
 * Maps a permission mode to the sandbox and approval settings of a turn, translates app-server
 * approval and question requests into the handlers' terms, and builds the JSON replies. Those
 * parts are plain functions without shared state. The Approvals class adds the concurrency: Wait
 * files a cancel function under the request id and starts a task, which computes the answer and
 * passes it to respond_ if its context is still live. Resolved and Stop cancel through that same
 * map, which mu_ guards together with the stopped flag.
 */
#include "platform/codex/approvals.h"

#include "base/format.h"
#include "base/log.h"
#include "platform/invokers/text.h"

namespace platform::codex {
namespace {

using base::json::Value;

Value Object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = Value::EmptyObject();
  for (const auto& [k, m] : members) v.Set(k, m);
  return v;
}

Value WorkspaceWrite() {
  return Object({{"type", "workspaceWrite"},
                 {"writableRoots", Value::EmptyArray()},
                 {"networkAccess", false},
                 {"excludeTmpdirEnvVar", false},
                 {"excludeSlashTmp", false}});
}

// Any other behavior, including an unknown word such as "maybe", counts as a refusal.
bool Allows(std::string_view behavior) {
  return behavior == invokers::kAllowOnce || behavior == invokers::kAllowAlways;
}

bool NeedsQuotes(std::string_view word) {
  // A bare empty word would vanish from the joined command, so echo with an empty argument has to
  // become echo ''.
  if (word.empty()) return true;
  for (char c : word) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\'':
      case '"':
      case '\\':
      case '$':
      case '`':
      case '*':
      case '?':
      case '[':
      case ']':
      case '{':
      case '}':
      case '(':
      case ')':
      case '<':
      case '>':
      case '|':
      case '&':
      case ';':
      case '#':
      case '~':
      case '!':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

base::Result<Preset> PresetFor(std::string_view mode) {
  if (mode == "read-only") {
    return Preset{"read-only", Object({{"type", "readOnly"}, {"networkAccess", false}}), "on-request", "user"};
  }
  if (mode == "ask") return Preset{"workspace-write", WorkspaceWrite(), "on-request", "user"};
  if (mode == "auto-review") return Preset{"workspace-write", WorkspaceWrite(), "on-request", "auto_review"};
  // Empty is the callers' default and means full access.
  if (mode == "full-access" || mode.empty()) {
    return Preset{"danger-full-access", Object({{"type", "dangerFullAccess"}}), "never", "user"};
  }
  // Matching is exact and case-sensitive, so "Full-Access" ends here instead of getting full
  // access.
  return base::Errorf("invokers/codex: unknown permission mode {}", base::Quote(mode));
}

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& w = words[i];
    if (!NeedsQuotes(w)) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and reopens it: it's becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

invokers::PermissionRequest ApprovalRequest(const std::string& id, std::string_view method,
                                            const ApprovalParams& params,
                                            const std::optional<std::pair<std::string, std::string>>& file_change) {
  invokers::PermissionRequest r;
  r.id = id;
  r.tool_call_id = params.item_id;
  r.reason = params.reason;
  if (method == kMethodFileChangeApproval) {
    r.kind = std::string(invokers::kPermissionEdit);
    // The grant root is only the fallback; a known file change overwrites it with its own paths.
    r.path = params.grant_root;
    if (file_change) {
      r.path = file_change->first;
      r.diff = file_change->second;
    }
  } else if (method == kMethodCommandApproval) {
    r.kind = std::string(invokers::kPermissionCommand);
    r.command = params.command;
    // Command actions replace the raw command instead of extending it: "npm ci" and "npm test" are
    // shown as "npm ci && npm test".
    if (!params.command_actions.empty()) {
      r.command.clear();
      for (size_t i = 0; i < params.command_actions.size(); ++i) {
        if (i > 0) r.command += " && ";
        r.command += params.command_actions[i].command;
      }
    }
    r.dir = params.cwd;
    // Runs after the command fields are set, so a network request still shows the command and
    // directory behind it; only the kind changes and a host is added.
    if (params.network_approval_context) {
      r.kind = std::string(invokers::kPermissionNetwork);
      r.host = params.network_approval_context->host;
    }
    // Always-allow is offered only with a proposed amendment. The handler sees it as one joined
    // string, while ApprovalResult sends back the separate words.
    if (!params.proposed_execpolicy_amendment.empty()) {
      r.can_always_allow = true;
      r.always_allow.push_back(invokers::PermissionRule{std::string(invokers::kRuleCommandPrefix), "",
                                                        ShellJoin(params.proposed_execpolicy_amendment)});
    }
  } else if (method == kMethodPermissionsApproval) {
    r.kind = std::string(invokers::kPermissionTool);
    r.tool = "Additional permissions";
    r.input = params.permissions.text;
  }
  return r;
}

Value ApprovalResult(std::string_view method, std::string_view behavior, const ApprovalParams& params) {
  if (method == kMethodPermissionsApproval) {
    Value permissions = Value::EmptyObject();
    const std::string& raw = params.permissions.text;
    // A refusal, missing permissions and a literal null all keep the empty object, which is how
    // this method says no: its reply has no decision field.
    if (Allows(behavior) && !raw.empty() && raw != "null") {
      // Text that fails to parse also leaves the object empty, so nothing is granted.
      if (base::Result<Value> parsed = base::json::Parse(raw); parsed.ok()) permissions = *parsed;
    }
    // The scope stays "turn" even for an always-allow.
    return Object({{"permissions", permissions}, {"scope", "turn"}});
  }
  // Always-allow without an amendment falls through to a plain "accept", which covers this request
  // alone.
  if (method == kMethodCommandApproval && behavior == invokers::kAllowAlways &&
      !params.proposed_execpolicy_amendment.empty()) {
    Value amendment = Value::EmptyArray();
    for (const std::string& w : params.proposed_execpolicy_amendment) amendment.Append(w);
    return Object(
        {{"decision", Object({{"acceptWithExecpolicyAmendment", Object({{"execpolicy_amendment", amendment}})}})}});
  }
  return Object({{"decision", Allows(behavior) ? "accept" : "decline"}});
}

Value QuestionAnswers(const invokers::QuestionReply* reply) {
  Value table = Value::EmptyObject();
  if (reply != nullptr && !reply->dismissed) {
    for (const invokers::QuestionAnswer& a : reply->answers) {
      std::vector<std::string> values = a.Values();
      // A blank answer is skipped before the Set below, so it can't erase an earlier answer to the
      // same question.
      if (values.empty()) continue;
      Value list = Value::EmptyArray();
      for (std::string& v : values) list.Append(std::move(v));
      table.Set(a.question_id, Object({{"answers", list}}));  // a later answer replaces an earlier one
    }
  }
  return Object({{"answers", table}});
}

invokers::QuestionRequest QuestionRequestOf(const std::string& id, const UserInputParams& params) {
  invokers::QuestionRequest r;
  r.id = id;
  r.tool_call_id = params.item_id;
  for (const UserInputQuestion& q : params.questions) {
    invokers::Question out;
    out.id = q.id;
    out.header = q.header;
    out.text = q.question;
    for (const UserInputOption& o : q.options) out.options.push_back(invokers::QuestionOption{o.label, o.description});
    // A question without options could not be answered at all unless free text is allowed.
    out.allow_other = q.is_other || q.options.empty();
    out.secret = q.is_secret;
    r.questions.push_back(std::move(out));
  }
  return r;
}

Approvals::Approvals(base::Context ctx, invokers::PermissionHandler handler, invokers::QuestionHandler questions,
                     Respond respond)
    : ctx_(std::move(ctx)),
      handler_(std::move(handler)),
      questions_(std::move(questions)),
      respond_(std::move(respond)) {}

bool Approvals::Wait(const std::string& id, std::function<Answer(const base::Context&)> answer) {
  // Derived from the turn's context, so ending the turn also ends this answer, while its own
  // cancel leaves the other requests alone.
  auto [actx, cancel] = base::WithCancel(ctx_);
  {
    base::MutexLock l(mu_);
    if (stopped_) return false;
    // Filed before the task starts, so the task's erase can't run ahead of the insert and leave a
    // stale entry behind.
    pending_[id] = cancel;
  }
  group_.Start("answer app-server request", [this, id, actx = actx, cancel = cancel, answer = std::move(answer)] {
    Answer a = answer(actx);
    // Must be read before cancel() below, which ends this same context; read afterwards, every
    // reply would look withdrawn and be dropped.
    const bool ended = actx.Err().is_error();
    cancel();
    {
      base::MutexLock l(mu_);
      pending_.erase(id);
    }
    if (ended) return;  // resolved elsewhere, stopped, or the turn is over
    if (base::Error e = respond_(id, a.result)) {
      base::log::Printf("codex: answer app-server request: {}", e);
      return;
    }
    // Reached only after a successful write; a withdrawn or failed reply skips the follow-up.
    if (a.after) a.after();
  });
  return true;
}

void Approvals::Resolved(const std::string& id) {
  base::MutexLock l(mu_);
  auto it = pending_.find(id);
  // Only cancels. The entry stays until the task erases it, and an unknown or already answered id
  // is ignored.
  if (it != pending_.end()) it->second();
}

void Approvals::Stop() {
  {
    base::MutexLock l(mu_);
    // Set under the same lock as the cancels, so a later Wait is turned away and can't add an
    // entry this loop has missed.
    stopped_ = true;
    for (auto& [id, cancel] : pending_) cancel();
  }
  // The lock is released first because each task takes mu_ to erase its entry; joining while
  // holding it would deadlock. A second call finds the flag set and has only the join left, so the
  // destructor may follow an explicit Stop.
  group_.JoinAll();
}

}  // namespace platform::codex
