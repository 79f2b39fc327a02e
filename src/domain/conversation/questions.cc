/*
 * Blocks a Turn's CLI handler until the user answers its permission request or question set.
 * InstallAnswerHandlers puts two handlers on the invoker's request; each calls an Await method,
 * which lists a pending entry, publishes a snapshot and waits on that entry's slot. A Respond
 * method, called from another thread, checks the answer, takes the entry off the list under the
 * Owner's mutex and then fills the slot, so an entry is answered at most once. If the context ends
 * first, a Withdraw method takes the entry off instead. Snapshots are built under the mutex and
 * emitted after it is released.
 */
#include "domain/conversation/questions.h"

#include <algorithm>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/eventlog/public/log.h"
#include "domain/prompts/tool_titles.h"

namespace domain::conversation {

namespace invokers = platform::invokers;

// --- the Turn's answers ---

void TurnAnswers::Add(AnsweredQuestions a) {
  base::MutexLock lock(mu_);
  list_.push_back(std::move(a));
}

// Returns a copy, so the caller can walk it without the lock while the question handler adds more.
std::vector<AnsweredQuestions> TurnAnswers::List() const {
  base::MutexLock lock(mu_);
  return list_;
}

int64_t TurnAnswers::LastTS() const {
  base::MutexLock lock(mu_);
  // The entry added last, which is not searched for as the largest ts.
  return list_.empty() ? 0 : list_.back().ts;
}

void TurnAnswers::AddSecrets(const std::string& tool_call_id, std::vector<std::string> values) {
  base::MutexLock lock(mu_);
  // Several calls for one tool call id add to the same list. Empty values are left out, since an
  // empty string would be found at every position of a text searched for it.
  auto& kept = secrets_[tool_call_id];
  for (auto& v : values)
    if (!v.empty()) kept.push_back(std::move(v));
}

std::map<std::string, std::vector<std::string>> TurnAnswers::Secrets() const {
  base::MutexLock lock(mu_);
  return secrets_;
}

// --- checks and texts ---

base::Result<std::vector<invokers::QuestionAnswer>> CheckAnswers(const std::vector<QuestionView>& questions,
                                                                 const std::vector<QuestionAnswerView>& answers) {
  // Holds pointers into `answers`, which outlives the map. Ids that match no question are never
  // looked up, so they are ignored without an error.
  std::map<std::string, const QuestionAnswerView*> by_id;
  for (const QuestionAnswerView& a : answers) by_id[a.question_id] = &a;  // a later answer wins
  std::vector<invokers::QuestionAnswer> out;
  // The empty answer used for a question nobody answered, so it runs through the same checks and
  // ends in the "Answer ..." text.
  static const QuestionAnswerView kNone;
  for (const QuestionView& q : questions) {
    auto it = by_id.find(q.id);
    const QuestionAnswerView& a = it == by_id.end() ? kNone : *it->second;
    std::string other(base::strings::TrimSpace(a.other));
    for (const std::string& label : a.selected) {
      bool offered = std::any_of(q.options.begin(), q.options.end(),
                                 [&](const QuestionOptionView& o) { return o.label == label; });
      if (!offered)
        return base::Errorf("\u201c{}\u201d isn\u2019t one of the answers offered for \u201c{}\u201d.", label, q.text);
    }
    if (!other.empty() && !q.allow_other)
      return base::Errorf("\u201c{}\u201d only takes one of the answers offered.", q.text);
    if (a.selected.empty() && other.empty()) return base::Errorf("Answer \u201c{}\u201d.", q.text);
    // Free text counts as one more value: "Red" selected plus "blue" typed makes 2, which needs
    // multi_select.
    if (a.selected.size() + (other.empty() ? 0 : 1) > 1 && !q.multi_select)
      return base::Errorf("\u201c{}\u201d takes one answer.", q.text);
    out.push_back({.question_id = q.id, .selected = a.selected, .other = other});
  }
  return out;
}

// Walks the questions, not the reply, so the text follows the order in which they were asked. A
// question with no answer or no values leaves no trace, not even an empty part.
std::string AnswerBody(const std::vector<QuestionView>& questions, const invokers::QuestionReply& reply) {
  std::vector<std::string> parts;
  for (const QuestionView& q : questions) {
    auto it = std::find_if(reply.answers.begin(), reply.answers.end(),
                           [&](const invokers::QuestionAnswer& a) { return a.question_id == q.id; });
    if (it == reply.answers.end()) continue;
    std::vector<std::string> values = it->Values();
    if (values.empty()) continue;
    std::string part = "> ";
    for (char c : base::strings::TrimSpace(q.text)) {
      part += c;
      // Each line of the question needs its own mark: "Which days?\nPick any." becomes "> Which
      // days?\n> Pick any.".
      if (c == '\n') part += "> ";
    }
    part += "\n\n";
    // The values of a secret question never enter the text, so the event and the records built
    // from the body cannot show them.
    if (q.secret) {
      part += kAnswerHidden;
    } else {
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) part += ", ";
        part += values[i];
      }
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

base::Result<std::string> NewRequestID() {
  // The Turn id generator gives the same 8 random bytes behind its own prefix.
  std::string id = TRY(NewTurnID());
  // Keeps what follows the first dash. Without a dash, find gives npos, and npos + 1 wraps to 0,
  // so the whole id is kept.
  return "perm-" + id.substr(id.find('-') + 1);
}

// Everything but the two tested words becomes "allowed"; RespondToPermissionRequest lets just the
// three known behaviors through.
std::string PermissionDecisionWord(std::string_view behavior) {
  if (behavior == invokers::kDeny) return "denied";
  if (behavior == invokers::kAllowAlways) return "allowed_always";
  return "allowed";
}

// --- the brokers ---

namespace {

// An answer queue of capacity 1: the first value stays, later ones are dropped, so the
// answering side never blocks.
template <class T>
class AnswerSlot {
 public:
  void Put(T v) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (value_) return;
    value_ = std::move(v);
    cv_.SignalAll();
  }
  // The answer, or nullopt when the context ended first.
  std::optional<T> Wait(const base::Context& ctx) EXCLUDES(mu_) {
    // Registered before mu_ is taken, because the callback locks mu_ itself. Being declared first,
    // it is also destroyed after the lock has been released.
    base::DoneCallback on_done = ctx.done().OnDone([this] {
      base::MutexLock lock(mu_);
      ended_ = true;
      cv_.SignalAll();
    });
    base::MutexLock lock(mu_);
    while (!value_ && !ended_) cv_.Wait(mu_);
    // When an answer and the end of the context both happened, the answer wins.
    return value_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

std::string Or(std::string_view v, std::string_view fallback) { return std::string(v.empty() ? fallback : v); }

}  // namespace

// Shared by the stream's list and the waiting thread, so the slot stays valid after either lets
// go. The view is complete before the entry is listed; the slot has its own mutex and is filled
// without the Owner's.
struct Owner::PendingPermission {
  PermissionRequestView view;
  AnswerSlot<invokers::PermissionDecision> answer;
};

struct Owner::PendingQuestion {
  QuestionRequestView view;
  AnswerSlot<invokers::QuestionReply> answer;
};

// These let code that sees the pending types only as declarations read their views.
const PermissionRequestView& Owner::PendingView(const PendingPermission& p) { return p.view; }
const QuestionRequestView& Owner::PendingView(const PendingQuestion& q) { return q.view; }

// Blocks the calling thread until an answer or the end of the context, whose error it then
// returns. If no id can be made it fails before anything is listed, so there is nothing to
// withdraw.
base::Result<invokers::PermissionDecision> Owner::AwaitPermission(const base::Context& ctx, const WaitingTurn& turn,
                                                                  const invokers::PermissionRequest& request) {
  auto p = std::make_shared<PendingPermission>();
  p->view = {.id = TRY(NewRequestID()),
             .turn_id = turn.turn_id,
             .invoker = turn.invoker,
             .kind = request.kind,
             .tool = request.tool,
             .tool_title = request.tool.empty() ? std::string() : prompts::ToolDisplayName(request.tool),
             .reason = request.reason,
             .command = request.command,
             .dir = request.dir,
             .path = request.path,
             .diff = request.diff,
             .host = request.host,
             .input = request.input,
             .can_always_allow = request.can_always_allow,
             .requested_at = NowMS()};
  for (const invokers::PermissionRule& r : request.always_allow)
    p->view.always_allow.push_back({r.kind, r.tool, r.value});
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    // Listing and snapshot share one lock, so the snapshot is sure to hold this request and no
    // other change comes between.
    RecordLocked(turn.agent_id, turn.stream).permissions.push_back(p);
    snap = ChangedLocked(turn.agent_id, turn.stream);
  }
  Emit(std::move(snap));
  std::optional<invokers::PermissionDecision> decision = p->answer.Wait(ctx);
  if (decision) return *decision;
  // A response may have taken the entry off just before; the call then finds nothing and does
  // nothing.
  WithdrawPermission(turn.agent_id, turn.stream, p->view.id);
  return ctx.Err();
}

base::Result<AnsweredQuestions> Owner::AwaitQuestions(const base::Context& ctx, const WaitingTurn& turn,
                                                      const invokers::QuestionRequest& request) {
  auto p = std::make_shared<PendingQuestion>();
  p->view = {.id = TRY(NewRequestID()), .turn_id = turn.turn_id, .invoker = turn.invoker, .requested_at = NowMS()};
  for (const invokers::Question& q : request.questions) {
    QuestionView v{.id = q.id,
                   .header = q.header,
                   .text = q.text,
                   .multi_select = q.multi_select,
                   .allow_other = q.allow_other,
                   .secret = q.secret};
    for (const invokers::QuestionOption& o : q.options) v.options.push_back({o.label, o.description});
    p->view.questions.push_back(std::move(v));
  }
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    RecordLocked(turn.agent_id, turn.stream).questions.push_back(p);
    snap = ChangedLocked(turn.agent_id, turn.stream);
  }
  Emit(std::move(snap));
  std::optional<invokers::QuestionReply> reply = p->answer.Wait(ctx);
  if (!reply) {
    WithdrawQuestion(turn.agent_id, turn.stream, p->view.id);
    return ctx.Err();
  }
  // Stamped when the waiting thread wakes, just after the response was accepted.
  AnsweredQuestions out{.reply = std::move(*reply), .ts = NowMS()};
  // A dismissal keeps the body empty and emits no event; the question handler relies on the empty
  // body to leave it out of the Turn's answers.
  if (!out.reply.dismissed) {
    out.body = AnswerBody(p->view.questions, out.reply);
    Emit(QuestionAnsweredEvent{
        .agent_id = turn.agent_id, .stream = turn.stream, .turn_id = turn.turn_id, .ts = out.ts, .body = out.body});
  }
  return out;
}

// Emits a snapshot only if it removed the entry. An unknown stream or id means that a response got
// there first, and that response publishes the change.
void Owner::WithdrawPermission(const std::string& agent, const std::string& stream, const std::string& id) {
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(Key{agent, stream});
    if (it == streams_.end()) return;
    auto& list = it->second.permissions;
    auto hit = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->view.id == id; });
    if (hit == list.end()) return;
    list.erase(hit);
    snap = ChangedLocked(agent, stream);
  }
  Emit(std::move(snap));
}

void Owner::WithdrawQuestion(const std::string& agent, const std::string& stream, const std::string& id) {
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(Key{agent, stream});
    if (it == streams_.end()) return;
    auto& list = it->second.questions;
    auto hit = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->view.id == id; });
    if (hit == list.end()) return;
    list.erase(hit);
    snap = ChangedLocked(agent, stream);
  }
  Emit(std::move(snap));
}

base::Error Owner::RespondToPermissionRequest(std::string_view, std::string_view agent_id, std::string_view stream_in,
                                              std::string_view id, std::string_view behavior,
                                              std::string_view message) {
  // Checked before the lookup, so a wrong word gets this text even when the id is unknown too.
  if (behavior != invokers::kAllowOnce && behavior != invokers::kAllowAlways && behavior != invokers::kDeny)
    return base::Errorf("{}", kChooseBehaviorText);
  std::string agent = Or(agent_id, kDefaultAgent), stream = Or(stream_in, kDefaultStream);
  std::shared_ptr<PendingPermission> answered;
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(Key{agent, stream});
    if (it == streams_.end()) return kErrPermissionNotWaiting;
    auto& list = it->second.permissions;
    auto hit = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->view.id == id; });
    if (hit == list.end()) return kErrPermissionNotWaiting;
    // Returns before the erase, so the request stays listed and can still be answered.
    if (behavior == invokers::kAllowAlways && !(*hit)->view.can_always_allow) return base::Errorf("{}", kOnlyOnceText);
    // Takes a share of the entry before the erase, which drops the list's own and makes `hit`
    // invalid.
    answered = *hit;
    list.erase(hit);
    snap = ChangedLocked(agent, stream);
  }
  answered->answer.Put({std::string(behavior), std::string(base::strings::TrimSpace(message))});
  Emit(std::move(snap));
  return {};
}

base::Error Owner::RespondToAgentQuestion(std::string_view, std::string_view agent_id, std::string_view stream_in,
                                          std::string_view id, const std::vector<QuestionAnswerView>& answers,
                                          bool dismissed) {
  std::string agent = Or(agent_id, kDefaultAgent), stream = Or(stream_in, kDefaultStream);
  std::shared_ptr<PendingQuestion> answered;
  invokers::QuestionReply reply{.dismissed = dismissed};
  ChatStreamState snap;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(Key{agent, stream});
    if (it == streams_.end()) return kErrQuestionsNotWaiting;
    auto& list = it->second.questions;
    auto hit = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p->view.id == id; });
    if (hit == list.end()) return kErrQuestionsNotWaiting;
    // A dismissal skips the check, and answers passed along with it are ignored. Otherwise the
    // check comes before the erase, so a refused answer leaves the set waiting for another try.
    if (!dismissed) {
      base::Result<std::vector<invokers::QuestionAnswer>> checked = CheckAnswers((*hit)->view.questions, answers);
      if (!checked.ok()) return checked.error();
      reply.answers = std::move(checked).release_value();
    }
    answered = *hit;
    list.erase(hit);
    snap = ChangedLocked(agent, stream);
  }
  answered->answer.Put(std::move(reply));
  Emit(std::move(snap));
  return {};
}

// --- the Turn's handlers ---

void Owner::InstallAnswerHandlers(invokers::Request& req, const TurnInput& input, const std::string& invoker) {
  // The handlers keep copies of these, since they run after this method has returned and `input`
  // may be gone. They also hold `this`, so the Owner must outlive the request.
  WaitingTurn waiting{.agent_id = input.agent_id, .stream = input.stream, .turn_id = input.turn_id, .invoker = invoker};
  eventlog::Context ev_ctx{
      .profile_id = options_.profile_id, .agent_id = input.agent_id, .stream = input.stream, .turn_id = input.turn_id};
  req.permissions = [this, waiting, ev_ctx](
                        const base::Context& ctx,
                        const invokers::PermissionRequest& request) -> base::Result<invokers::PermissionDecision> {
    // A wait that ended without an answer returns here, so no permission record is written for it.
    invokers::PermissionDecision decision = TRY(AwaitPermission(ctx, waiting, request));
    // The record takes the tool call id as its own, so a request without one is not recorded.
    if (options_.log && !request.tool_call_id.empty()) {
      eventlog::AgentPermissionData data{.id = request.tool_call_id,
                                         .decision = PermissionDecisionWord(decision.behavior),
                                         .note = decision.behavior == invokers::kDeny ? decision.message : ""};
      auto appended = options_.log->Append(eventlog::kKindAgentPermission, std::move(data), ev_ctx);
      // A failed append is only reported; the CLI still gets the decision.
      if (appended.err) base::log::Printf("chat: record agent.permission for {}: {}", waiting.turn_id, appended.err);
    }
    return decision;
  };
  // Without a place to keep the answers, the request gets no question handler.
  if (!input.answers) return;
  req.questions = [this, waiting, answers = input.answers](
                      const base::Context& ctx,
                      const invokers::QuestionRequest& request) -> base::Result<invokers::QuestionReply> {
    AnsweredQuestions answered = TRY(AwaitQuestions(ctx, waiting, request));
    std::vector<std::string> secrets;
    for (const invokers::Question& q : request.questions) {
      if (!q.secret) continue;
      for (const invokers::QuestionAnswer& a : answered.reply.answers)
        if (a.question_id == q.id)
          for (std::string& v : a.Values()) secrets.push_back(std::move(v));
    }
    // Stored before the reply goes back, so the values are known by the time the CLI can repeat
    // them in a tool result.
    if (!secrets.empty()) answers->AddSecrets(request.tool_call_id, std::move(secrets));
    // Copied first, because the next step may move `answered` away, reply included.
    invokers::QuestionReply reply = answered.reply;
    if (!answered.body.empty()) answers->Add(std::move(answered));
    return reply;
  };
}

}  // namespace domain::conversation
