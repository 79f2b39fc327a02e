/*
 * Tests the answer check and the answer text directly, then the brokers through a real Owner whose
 * CLI is a scripted function. In a broker test the script runs as the Turn and blocks inside the
 * request's handlers, while the test's own thread waits for a snapshot that lists the request,
 * answers or cancels it, and waits for the event that ends the Turn. Only then does it read what
 * the script stored. The fixture collects the Owner's events under a mutex, and the files of the
 * temporary Profile show what was recorded.
 */
#include "domain/conversation/questions.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/testing/matchers.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/store.h"

namespace domain::conversation {
namespace {

namespace invokers = platform::invokers;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// An empty text means no error, so a test that expects a certain message also fails when the call
// succeeds.
std::string ErrText(const base::Error& e) { return e ? fmt::format("{}", e) : ""; }

// --- the answer check and the answer's text ---

QuestionView Q(std::string id, std::string text, std::vector<std::string> labels, bool multi = false,
               bool other = false, bool secret = false) {
  // Leaves the header and the option descriptions empty, since neither the check nor the text form
  // reads them.
  QuestionView q{
      .id = std::move(id), .text = std::move(text), .multi_select = multi, .allow_other = other, .secret = secret};
  for (auto& l : labels) q.options.push_back({l, ""});
  return q;
}

TEST(CheckAnswers, Table) {
  const std::vector<QuestionView> one = {Q("q1", "Continue?", {"Yes", "No"})};
  const std::vector<QuestionView> multi = {Q("q1", "Which days?", {"Mon", "Tue"}, true, true)};
  // No options, so free text is the one way to answer.
  const std::vector<QuestionView> open = {Q("q1", "Your name?", {}, false, true)};
  const std::vector<QuestionView> with_other = {Q("q1", "Colour?", {"Red"}, false, true)};
  // Rows that expect an error leave out the last two fields, which then start empty and are not
  // compared.
  struct Case {
    const char* name;
    std::vector<QuestionView> questions;
    std::vector<QuestionAnswerView> answers;
    std::string error;  // empty: accepted
    std::vector<std::string> selected;
    std::string other;
  } cases[] = {
      {"offered label", one, {{"q1", {"Yes"}, ""}}, "", {"Yes"}, ""},
      {"label differing in case",
       one,
       {{"q1", {"yes"}, ""}},
       "“yes” isn’t one of the answers offered for “Continue?”."},
      {"free text without other", one, {{"q1", {}, "maybe"}}, "“Continue?” only takes one of the answers offered."},
      {"nothing given", one, {}, "Answer “Continue?”."},
      {"blank free text", open, {{"q1", {}, "  \n"}}, "Answer “Your name?”."},
      {"unknown question id only", one, {{"q9", {"Yes"}, ""}}, "Answer “Continue?”."},
      {"two labels without multi-select", one, {{"q1", {"Yes", "No"}, ""}}, "“Continue?” takes one answer."},
      {"label plus text without multi-select", with_other, {{"q1", {"Red"}, "blue"}}, "“Colour?” takes one answer."},
      {"multi-select keeps order and trims", multi, {{"q1", {"Tue", "Mon"}, " Wed "}}, "", {"Tue", "Mon"}, "Wed"},
      {"a later answer replaces", one, {{"q1", {"Maybe"}, ""}, {"q1", {"No"}, ""}}, "", {"No"}, ""},
      {"unknown ids ignored", one, {{"zz", {"nope"}, ""}, {"q1", {"No"}, ""}}, "", {"No"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckAnswers(c.questions, c.answers);
    // Moves on to the next row here, because a failed result holds no value to look into.
    if (!c.error.empty()) {
      EXPECT_EQ(ErrText(got.error()), c.error);
      continue;
    }
    ASSERT_THAT(got.error(), IsOk());
    // One question gives one answer, even in the rows that send two entries for it or an unknown
    // id.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].question_id, "q1");
    EXPECT_EQ((*got)[0].selected, c.selected);
    EXPECT_EQ((*got)[0].other, c.other);
  }
  // Every question is checked in request order; the first failure is the one told.
  auto two = CheckAnswers({Q("a", "First?", {"x"}), Q("b", "Second?", {"y"})}, {{"b", {"y"}, ""}});
  EXPECT_EQ(ErrText(two.error()), "Answer “First?”.");
}

// Covers a question of two lines with spaces around it, a question left without values and a
// secret one. The middle question must vanish without leaving an extra gap between the other two.
TEST(AnswerBody, QuotesQuestionsAndHidesSecrets) {
  std::vector<QuestionView> qs = {Q("a", "  Which days?\nPick any.  ", {"Mon", "Tue"}, true, true),
                                  Q("b", "Skipped?", {"x"}), Q("c", "Token?", {}, false, true, true)};
  invokers::QuestionReply reply{.answers = {{"a", {"Mon", "Tue"}, "Wed"}, {"b", {}, ""}, {"c", {}, "s3cret"}}};
  EXPECT_EQ(AnswerBody(qs, reply), "> Which days?\n> Pick any.\n\nMon, Tue, Wed\n\n> Token?\n\n(answer hidden)");
  // A reply that answers nothing gives an empty text, not a list of bare questions.
  EXPECT_EQ(AnswerBody(qs, {}), "");
}

// --- the brokers through an Owner and a scripted CLI ---

// A CLI whose turn is a function of the test: it may call the Request's handlers.
class HandlerInvoker final : public invokers::Streamer {
 public:
  using Script =
      std::function<invokers::Outcome(const base::Context&, const invokers::Request&, const invokers::StreamHandler&)>;
  // Passes no chunk handler, so a script that streams must test on_chunk before it calls it.
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override {
    return InvokeStream(ctx, req, nullptr);
  }
  invokers::Outcome InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) override {
    // The script has to be set before a message is sent; calling an empty std::function throws.
    return script(ctx, req, on_chunk);
  }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }
  Script script;
};

// The least an Owner needs to run a Turn: the locks are closures that do nothing, the Agent is
// always ready, and each Turn gets the same store and the same scripted CLI.
class Runtime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    return base::OnceClosure([] {});
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<Components> ConversationComponents(std::string_view) override {
    Components c;
    // Borrowed from the fixture, which sets it in SetUp before the Owner is made.
    c.store = store;
    c.target.selection = {"claude", "anthropic", "claude-test"};
    c.target.invoker = invoker;
    return c;
  }
  // An empty optional inside a successful result: no reason why the Agent would not be ready.
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override { return std::optional<NotReady>(); }
  memory::Store* store = nullptr;
  std::shared_ptr<HandlerInvoker> invoker = std::make_shared<HandlerInvoker>();
};

class BrokerTest : public ::testing::Test {
 protected:
  // The order matters: the Agent's files exist before the store and the registry open the folder,
  // and the runtime has its store before the Owner is made. Subscribing last still catches
  // everything, as no message has been sent yet.
  void SetUp() override {
    dir_.Put("main", "SOUL.md", "# Main\n");
    dir_.Put("main", "AGENTS.md", "# Rules\n");
    dir_.Put("main", "agent.json", R"({"name":"Main"})");
    store_ = std::move(memory::Store::OpenAt(dir_.root(), "main")).release_value();
    sessions_ = std::move(sessions::Manager::Open(dir_.path() + "/state/sessions.json")).release_value();
    log_ = std::move(eventlog::Log::Open(dir_.path() + "/events")).release_value();
    runtime_.store = store_.get();
    OwnerOptions o{.profile_id = "p1",
                   .runtime = &runtime_,
                   .sessions = sessions_.get(),
                   .registry = std::move(agents::NewProfileRegistry(dir_.path(), true)).release_value(),
                   .log = log_.get()};
    owner_ = std::move(Owner::New(std::move(o))).release_value();
    sub_ = owner_->Subscribe([this](const Event& ev) {
      // Events can come from the Turn's thread while the test reads the list, so both sides take
      // mu_.
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    });
  }
  // Ends the subscription and the Owner by hand. Members are destroyed in reverse order, so mu_,
  // cv_ and events_ would otherwise go first while the callback could still use them.
  void TearDown() override {
    sub_.Reset();
    owner_.reset();
  }
  // Waits for a stream state that satisfies `pred` and returns it.
  ChatStreamState WaitState(std::function<bool(const ChatStreamState&)> pred) {
    // `pred` runs with mu_ held, so it must not call Events or another method of the fixture that
    // locks it.
    std::unique_lock lock(mu_);
    ChatStreamState found;
    bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      // Looks from the newest event back and stops at the first stream state. An older state that
      // once matched doesn't count, so the result is the latest one known.
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (auto* s = std::get_if<ChatStreamState>(&*it)) {
          if (pred(*s)) found = *s;
          return pred(*s);
        }
      }
      return false;
    });
    // Lists the events seen, with the error of a failed Turn, so that a timeout says what happened
    // instead.
    std::string seen;
    for (auto& e : events_) {
      seen += std::string(EventName(e)) + " ";
      if (auto* f = std::get_if<TurnFailedEvent>(&e)) seen += "(" + f->error + ") ";
    }
    EXPECT_TRUE(ok) << "no matching stream state; events: " << seen;
    return found;
  }
  // Copies the events of one type in arrival order; it does not wait, so a test calls it once the
  // Turn has ended.
  template <class T>
  std::vector<T> Events() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (auto& e : events_)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  // Returns the first event of the type, even one that came before the call. A second wait for the
  // same type in one test would therefore return the old event at once.
  template <class T>
  T WaitEvent() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : events_)
        if (std::holds_alternative<T>(e)) return true;
      return false;
    });
    for (auto& e : events_)
      if (auto* v = std::get_if<T>(&e)) return *v;
    ADD_FAILURE() << "event did not come";
    // Reached after a timeout: the failure is noted and an empty event lets the test run on.
    return T{};
  }
  // Every file under `sub` of the Profile folder, concatenated.
  std::string FilesUnder(const std::string& sub) {
    std::string out;
    // Passing an error code keeps a folder that doesn't exist from throwing; the result is then an
    // empty text.
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path() + "/" + sub, ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::ostringstream s;
      s << in.rdbuf();
      out += s.str();
    }
    return out;
  }
  void Send(std::string body) {
    // The empty stream name selects the default stream, and the counter gives each message its own
    // nonce: "n-1", then "n-2".
    auto r = owner_->SendMessage("p1", "main", "", std::move(body), "n-" + std::to_string(++nonce_));
    ASSERT_THAT(r.error(), IsOk());
  }

  // Declared first and so destroyed last, after the store, the sessions and the log that have
  // files open in it.
  agents::testing::ProfileDir dir_;
  std::unique_ptr<memory::Store> store_;
  std::unique_ptr<sessions::Manager> sessions_;
  std::unique_ptr<eventlog::Log> log_;
  Runtime runtime_;
  std::unique_ptr<Owner> owner_;
  base::Registration sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int nonce_ = 0;
};

invokers::Outcome Reply(std::string text) {
  invokers::Outcome o;
  o.response.text = std::move(text);
  o.response.session_id = "sess-1";
  return o;
}

TEST_F(BrokerTest, PermissionsWaitInOrderAndRefuseBadAnswers) {
  std::mutex got_mu;
  // Starts as errors, so a handler that was never called shows up as "unset" and not as an empty
  // decision.
  std::vector<base::Result<invokers::PermissionDecision>> got(2, base::Errorf("unset"));
  runtime_.invoker->script = [&](const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler&) {
    EXPECT_TRUE(req.permissions);
    invokers::PermissionRequest edit{
        .tool_call_id = "call-1", .kind = "edit", .tool = "Edit", .path = "/a.txt", .diff = "-old\n+new\n"};
    invokers::PermissionRequest cmd{.tool_call_id = "call-2",
                                    .kind = "command",
                                    .tool = "Bash",
                                    .command = "ls",
                                    .can_always_allow = true,
                                    .always_allow = {{"command_prefix", "Bash", "ls"}}};
    // The handler blocks until its request is answered, so the first of two requests that wait
    // together needs a thread of its own.
    std::thread first([&] {
      auto d = req.permissions(ctx, edit);
      std::lock_guard lock(got_mu);
      got[0] = d;
    });
    // The second arrives after the first is listed.
    WaitState([](const ChatStreamState& s) { return s.permission_requests.size() == 1; });
    auto d = req.permissions(ctx, cmd);
    // The thread uses `edit` and `ctx` by reference, so it must end before the script returns.
    first.join();
    std::lock_guard lock(got_mu);
    got[1] = d;
    return Reply("done");
  };
  Send("edit it");
  // The script is still blocked in both handlers here. Two listed requests mean that both can be
  // answered in either order.
  ChatStreamState s = WaitState([](const ChatStreamState& s) { return s.permission_requests.size() == 2; });
  const PermissionRequestView a = s.permission_requests[0], b = s.permission_requests[1];
  EXPECT_EQ(a.path, "/a.txt");
  EXPECT_EQ(a.diff, "-old\n+new\n");
  // The edit request never set can_always_allow, which the "allow_always" row below depends on.
  EXPECT_FALSE(a.can_always_allow);
  EXPECT_TRUE(a.always_allow.empty());
  EXPECT_EQ(b.command, "ls");
  ASSERT_EQ(b.always_allow.size(), 1u);
  EXPECT_EQ(b.always_allow[0].value, "ls");
  EXPECT_EQ(a.invoker, "claude");
  EXPECT_THAT(a.id, ::testing::MatchesRegex("perm-[0-9a-f]{16}"));
  // Ties the request to the Turn that is running, as the same snapshot names it.
  EXPECT_EQ(a.turn_id, s.in_flight_turn_id);

  // Refused answers leave both listed.
  struct Bad {
    std::string id, behavior, error;
  } bad[] = {
      {a.id, "ALLOW", "Choose Allow once, Always allow or Deny."},
      {a.id, "allow", "Choose Allow once, Always allow or Deny."},
      {a.id, "allow_always", "This request can only be allowed once."},
      {"perm-0000000000000000", "allow_once", "This request is no longer waiting for an answer."},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.behavior);
    EXPECT_EQ(ErrText(owner_->RespondToPermissionRequest("p1", "main", "", c.id, c.behavior, "")), c.error);
  }
  EXPECT_EQ(owner_->GetChatStreamState("main", "").permission_requests.size(), 2u);

  // Answering the first leaves the second listed.
  ASSERT_THAT(owner_->RespondToPermissionRequest("p1", "main", "", a.id, "deny", "  not that file \n"), IsOk());
  s = owner_->GetChatStreamState("main", "");
  ASSERT_EQ(s.permission_requests.size(), 1u);
  EXPECT_EQ(s.permission_requests[0].id, b.id);
  // The id was valid a moment ago; once answered, it is refused like an unknown one.
  EXPECT_EQ(ErrText(owner_->RespondToPermissionRequest("p1", "main", "", a.id, "allow_once", "")),
            "This request is no longer waiting for an answer.");
  ASSERT_THAT(owner_->RespondToPermissionRequest("p1", "main", "", b.id, "allow_always", "ignored?"), IsOk());
  // The completed Turn means that the script has joined its thread and stored both results, so
  // they can be read below without got_mu.
  WaitEvent<TurnCompletedEvent>();
  ASSERT_THAT(got[0].error(), IsOk());
  EXPECT_EQ(got[0]->behavior, "deny");
  // Sent as "  not that file \n", so the CLI gets the trimmed text.
  EXPECT_EQ(got[0]->message, "not that file");
  ASSERT_THAT(got[1].error(), IsOk());
  EXPECT_EQ(got[1]->behavior, "allow_always");
  EXPECT_TRUE(owner_->GetChatStreamState("main", "").permission_requests.empty());

  std::string events = FilesUnder("events");
  EXPECT_THAT(events, HasSubstr(R"("data":{"id":"call-1","decision":"denied","note":"not that file"})"));
  // The closing brace right after the decision shows that no note was kept, although "ignored?"
  // was sent as the message: notes are for denials.
  EXPECT_THAT(events, HasSubstr(R"("data":{"id":"call-2","decision":"allowed_always"})"));
}

// Follows one secret value along each way it could leave the handler: the reply to the CLI, the
// event, the transcript and the event log. Only the first may carry the real text.
TEST_F(BrokerTest, SecretAnswersReachTheCLIOnlyAndSortBeforeTheReply) {
  const std::string secret = "hunter2-token";
  base::Result<invokers::QuestionReply> got = base::Errorf("unset");
  runtime_.invoker->script = [&](const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) {
    EXPECT_TRUE(req.questions);
    invokers::QuestionRequest qr{.id = "cli-1", .tool_call_id = "toolu_q"};
    qr.questions.push_back(
        {.id = "0", .header = "Plan", .text = "Which plan?", .options = {{"Basic", "cheap"}, {"Pro", ""}}});
    qr.questions.push_back({.id = "1", .text = "API token?", .allow_other = true, .secret = true});
    got = req.questions(ctx, qr);
    // The tool result repeats the answers in clear text, so hiding them in the answer's own body
    // is not enough; the Turn's records have to hide them here too.
    std::string output = "User has answered: \"Which plan?\"=\"Pro\", \"API token?\"=\"" + secret + "\"";
    invokers::StreamChunk result{.kind = "tool_result", .ts = 5};
    result.tool_call = {.id = "toolu_q", .name = "AskUserQuestion", .output = output, .use_ts = 4, .result_ts = 5};
    if (on_chunk) on_chunk(result);
    invokers::Outcome o = Reply("Thanks, set up.");
    // The same tool call arrives twice, as a streamed chunk and in the final response, so both
    // ways into the records are covered.
    o.response.tool_calls.push_back(result.tool_call);
    return o;
  };
  Send("set me up");
  ChatStreamState s = WaitState([](const ChatStreamState& s) { return s.question_requests.size() == 1; });
  const QuestionRequestView view = s.question_requests[0];
  ASSERT_EQ(view.questions.size(), 2u);
  EXPECT_EQ(view.questions[0].options[0].description, "cheap");
  EXPECT_TRUE(view.questions[1].options.empty());
  EXPECT_TRUE(view.questions[1].secret);

  // A rejected answer leaves the set pending; the user answers again.
  EXPECT_EQ(ErrText(owner_->RespondToAgentQuestion("p1", "main", "", view.id, {{"0", {"pro"}, ""}}, false)),
            "“pro” isn’t one of the answers offered for “Which plan?”.");
  // The refused answer must not have taken the set off the list.
  EXPECT_EQ(owner_->GetChatStreamState("main", "").question_requests.size(), 1u);
  ASSERT_THAT(owner_->RespondToAgentQuestion("p1", "main", "", view.id,
                                             {{"0", {"Pro"}, ""}, {"1", {}, "  " + secret + " "}}, false),
              IsOk());
  // Even a dismissal comes too late once the answers are accepted.
  EXPECT_EQ(ErrText(owner_->RespondToAgentQuestion("p1", "main", "", view.id, {}, true)),
            "These questions are no longer waiting for an answer.");
  auto completed = WaitEvent<TurnCompletedEvent>();

  // The CLI got the real, trimmed value.
  ASSERT_THAT(got.error(), IsOk());
  ASSERT_EQ(got->answers.size(), 2u);
  // The value was sent with spaces around it and arrives without them.
  EXPECT_EQ(got->answers[1].other, secret);
  auto answered = Events<QuestionAnsweredEvent>();
  ASSERT_EQ(answered.size(), 1u);
  // The plain answer is shown, while the secret one leaves just its question and the fixed text.
  EXPECT_EQ(answered[0].body, "> Which plan?\n\nPro\n\n> API token?\n\n(answer hidden)");
  EXPECT_EQ(answered[0].profile_id, "p1");
  // Strictly less: the answer must sort before the Agent's reply, and equal times would not settle
  // the order.
  EXPECT_LT(answered[0].ts, completed.agent_ts);

  // Neither the transcript nor the Turn's records keep the secret.
  std::string transcript = FilesUnder("agents/main/memory");
  // First proves that the transcript was written and holds the answer, so the missing secret below
  // is not just a missing file.
  EXPECT_THAT(transcript, HasSubstr("(answer hidden)"));
  EXPECT_THAT(transcript, HasSubstr("set me up"));
  EXPECT_THAT(transcript, Not(HasSubstr(secret)));
  // The positions of the message, the answer and the reply in the transcript must rise in that
  // order. A missing answer would be npos, the largest value, and fail the second comparison.
  size_t user = transcript.find("set me up"), answer = transcript.find("> Which plan?"),
         reply = transcript.find("Thanks, set up.");
  EXPECT_LT(user, answer);
  EXPECT_LT(answer, reply);
  std::string events = FilesUnder("events");
  EXPECT_THAT(events, HasSubstr("(answer hidden)"));
  EXPECT_THAT(events, Not(HasSubstr(secret)));
}

TEST_F(BrokerTest, DismissalAndCancelWhileADialogIsOpen) {
  base::Result<invokers::QuestionReply> dismissed = base::Errorf("unset");
  runtime_.invoker->script = [&](const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler&) {
    invokers::QuestionRequest qr{.tool_call_id = "t"};
    qr.questions.push_back({.id = "0", .text = "Go?", .options = {{"Yes", ""}}});
    dismissed = req.questions(ctx, qr);
    return Reply("ok");
  };
  Send("first");
  auto s = WaitState([](const ChatStreamState& s) { return s.question_requests.size() == 1; });
  // A dismissal skips the checks, tells the CLI and records nothing.
  ASSERT_THAT(owner_->RespondToAgentQuestion("p1", "main", "", s.question_requests[0].id, {}, true), IsOk());
  WaitEvent<TurnCompletedEvent>();
  // `dismissed` is written in the Turn's script; waiting for the completed Turn above makes it
  // ready to read.
  ASSERT_THAT(dismissed.error(), IsOk());
  EXPECT_TRUE(dismissed->dismissed);
  EXPECT_TRUE(dismissed->answers.empty());
  // The CLI learns of the dismissal, but the chat gets no answer event.
  EXPECT_TRUE(Events<QuestionAnsweredEvent>().empty());
  EXPECT_THAT(FilesUnder("agents/main/memory"), Not(HasSubstr("Go?")));

  // A cancel while both dialogs are open withdraws them; the handlers see the cancel.
  base::Error perm_err, question_err;
  runtime_.invoker->script = [&](const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler&) {
    // Each handler blocks, so the question waits on a second thread while the permission request
    // holds the script's own. That keeps both dialogs open when the cancel comes.
    std::thread t([&] {
      invokers::QuestionRequest qr;
      qr.questions.push_back({.id = "0", .text = "Go?", .options = {{"Yes", ""}}});
      question_err = req.questions(ctx, qr).error();
    });
    perm_err = req.permissions(ctx, {.kind = "network", .host = "example.com"}).error();
    // Both handlers return once the context ends, so this join finishes. A std::thread destroyed
    // without it would end the program.
    t.join();
    invokers::Outcome o;
    // Hands the context's error back as the outcome, as a CLI stopped by the cancel would.
    o.error = ctx.Err();
    return o;
  };
  Send("second");
  s = WaitState(
      [](const ChatStreamState& s) { return s.permission_requests.size() == 1 && s.question_requests.size() == 1; });
  // Copied now, because `s` is overwritten after the cancel and the ids are needed for the late
  // answers.
  const std::string perm_id = s.permission_requests[0].id, question_id = s.question_requests[0].id;
  ASSERT_THAT(owner_->CancelTurn(s.in_flight_turn_id), IsOk());
  WaitEvent<TurnCanceledEvent>();
  // Each handler returns the context's error, not an empty decision or a dismissal.
  EXPECT_EQ(ErrText(perm_err), "context canceled");
  EXPECT_EQ(ErrText(question_err), "context canceled");
  // Both handlers returned before the Turn ended, and each withdraws its entry before it returns,
  // so the lists must be empty by now.
  s = owner_->GetChatStreamState("main", "");
  EXPECT_TRUE(s.permission_requests.empty());
  EXPECT_TRUE(s.question_requests.empty());
  // An answer from a dialog that was still on screen gets the same refusal as one already
  // answered.
  EXPECT_EQ(ErrText(owner_->RespondToPermissionRequest("p1", "main", "", perm_id, "allow_once", "")),
            "This request is no longer waiting for an answer.");
  EXPECT_EQ(ErrText(owner_->RespondToAgentQuestion("p1", "main", "", question_id, {{"0", {"Yes"}, ""}}, false)),
            "These questions are no longer waiting for an answer.");
}

}  // namespace
}  // namespace domain::conversation
