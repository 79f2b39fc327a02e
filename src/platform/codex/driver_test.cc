// The turn driver on the fake app-server: thread and turn parameters, busy and missing
// sessions, cancellation at each step, interrupts Codex does not confirm, approvals and
// questions answered through the turn's handlers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/codex/approvals.h"
#include "platform/codex/testing/turn_fixture.h"
#include "platform/invokers/errors.h"

namespace platform::codex {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::Member;
using testing::Text;

// Compares the whole serialized text, so a missing key, an extra key or a changed order fails. The
// three requests cover a tool role with everything set, a tool role with the optional parts empty,
// and a role without tools.
TEST(ParamsTest, ThreadAndTurnParametersKeyForKey) {
  invokers::Request agent;
  agent.role = "agent";
  agent.model = "gpt-5";
  agent.prompt = "do it";
  agent.system_prompt = "You are Main.";
  agent.working_dir = "/w";
  agent.effort = "high";
  agent.service_tier = "fast";
  agent.permission_mode = "read-only";
  agent.questions = [](const base::Context&, const invokers::QuestionRequest&) {
    return base::Result<invokers::QuestionReply>(invokers::QuestionReply{});
  };
  // Both URLs are set with different endings: the expected text has /mcp/conn, which shows that
  // the connection wins.
  agent.mcp_url = "http://127.0.0.1:1/mcp/old";
  agent.mcp_connection = invokers::MCPConnection{"http://127.0.0.1:1/mcp/conn", nullptr, nullptr};

  invokers::Request quiet = agent;  // no question handler, no extras
  quiet.questions = nullptr;
  quiet.system_prompt = "Sys.";
  quiet.working_dir.clear();
  quiet.effort.clear();
  quiet.service_tier.clear();
  // With the connection gone the url falls back to mcp_url, still /mcp/old from the copied
  // request.
  quiet.mcp_connection.reset();
  // The empty mode is a valid one: the expected text below gives it approval policy "never" and
  // sandbox "danger-full-access".
  quiet.permission_mode = "";

  invokers::Request entity;
  entity.role = "entity";
  entity.model = "gpt-5-mini";
  entity.prompt = "extract";
  // The url and the mode are set to show that they are ignored: the expected text has no
  // mcp_servers, and its approval policy and sandbox are the fixed ones.
  entity.mcp_url = "http://127.0.0.1:1/mcp/x";
  entity.permission_mode = "ask";

  // Holds the expected params of thread/start and of turn/start for one request.
  struct Case {
    const invokers::Request* req;
    std::string thread, turn;
  } cases[] = {
      {&agent,
       R"({"model":"gpt-5","approvalPolicy":"on-request","config":{"features":{"memories":false,"fast_mode":true,)"
       R"("default_mode_request_user_input":true},"tools.experimental_request_user_input.enabled":true,)"
       R"("project_doc_max_bytes":0,"mcp_servers":{"tarnwick":{"url":"http://127.0.0.1:1/mcp/conn"}}},"cwd":"/w",)"
       R"("developerInstructions":"=== Tarnwick note for Codex ===\n\nDo not use request_user_input_async. If you need user input, use request_user_input.\n\nYou are Main.",)"
       R"("sandbox":"read-only","approvalsReviewer":"user"})",
       R"({"threadId":"th","input":[{"type":"text","text":"do it"}],"model":"gpt-5","effort":"high",)"
       R"("serviceTierForTurn":"fast","summary":"detailed","approvalPolicy":"on-request","approvalsReviewer":"user",)"
       R"("sandboxPolicy":{"type":"readOnly","networkAccess":false}})"},
      {&quiet,
       R"({"model":"gpt-5","approvalPolicy":"never","config":{"features":{"memories":false},)"
       R"("tools.experimental_request_user_input.enabled":false,"project_doc_max_bytes":0,)"
       R"("mcp_servers":{"tarnwick":{"url":"http://127.0.0.1:1/mcp/old"}}},)"
       R"("developerInstructions":"=== Tarnwick note for Codex ===\n\nDo not use request_user_input_async. If you need user input, ask in your reply and end the turn.\n\nSys.",)"
       R"("sandbox":"danger-full-access","approvalsReviewer":"user"})",
       R"({"threadId":"th","input":[{"type":"text","text":"do it"}],"model":"gpt-5","serviceTierForTurn":"default",)"
       R"("summary":"detailed","approvalPolicy":"never","approvalsReviewer":"user","sandboxPolicy":{"type":"dangerFullAccess"}})"},
      {&entity,
       R"({"model":"gpt-5-mini","approvalPolicy":"never","config":{"features":{"memories":false},)"
       R"("tools.experimental_request_user_input.enabled":false,"project_doc_max_bytes":0},"sandbox":"read-only","ephemeral":true})",
       R"({"threadId":"th","input":[{"type":"text","text":"extract"}],"model":"gpt-5-mini","serviceTierForTurn":"default"})"},
  };
  for (const Case& c : cases) {
    // Both builders are called without a server instance; the thread id "th" is just passed
    // through to threadId.
    base::Result<Value> thread = AppServer::ThreadParams(*c.req);
    base::Result<Value> turn = AppServer::TurnParams("th", *c.req);
    ASSERT_TRUE(thread.ok() && turn.ok());
    EXPECT_EQ(Text(*thread), c.thread) << c.req->role;
    EXPECT_EQ(Text(*turn), c.turn) << c.req->role;
  }
  // An empty system prompt sends no developer instructions, also for tools.
  quiet.system_prompt.clear();
  // The request still has a tool role, so this shows that the note is not sent by itself either.
  EXPECT_EQ(AppServer::ThreadParams(quiet)->Find("developerInstructions"), nullptr);
}

// Adds to the fixture the start that many tests below share: a turn that is accepted and still
// running.
class DriverTest : public testing::TurnFixture {
 protected:
  // A running agent turn on th-1 / tu-1.
  std::shared_ptr<testing::FakeSession> Running(std::future<invokers::Outcome>& turn, invokers::Request req) {
    // The future comes back through the parameter so that the session can be the return value. The
    // session may be null, which the calling tests check with ASSERT_TRUE before they use it.
    turn = Run(std::move(req));
    std::shared_ptr<testing::FakeSession> s = Session();
    if (s) Open(*s, "th-1", "tu-1");
    return s;
  }
};

// Follows one session through its states: busy while its turn runs, no obstacle for a helper with
// the same id, and resumable after the end.
TEST_F(DriverTest, AResumedSessionStillRunningIsBusy) {
  std::future<invokers::Outcome> first;
  std::shared_ptr<testing::FakeSession> s = Running(first, AgentRequest());
  ASSERT_TRUE(s);
  invokers::Request again = AgentRequest();
  again.session_id = "th-1";
  // Called directly and not through Run: the busy check returns before any request is sent, so no
  // reply has to be played.
  invokers::Outcome busy = server->Invoke(base::Context::Background(), nullptr, again);
  EXPECT_THAT(busy.error, ErrorIs(&invokers::kErrSessionBusy));
  EXPECT_THAT(busy.error, ErrorText("invokers/codex: provider session is still running or stopping"));
  // The version is set on a busy outcome too, since the server was already started.
  EXPECT_EQ(busy.response.invoker_version, "0.177.3");
  const auto* err = base::As<invokers::SessionBusyError>(busy.error);
  ASSERT_NE(err, nullptr);
  // The signal belongs to the first turn, which still runs; further down it rises when that turn
  // completes.
  EXPECT_FALSE(err->done()->HasBeenNotified());

  // A helper turn with that session id is never busy: it opens a thread of its own.
  invokers::Request helper = EntityRequest();
  helper.session_id = "th-1";
  auto h = Run(helper);
  // The helper asks for thread/start although it has a session id, and gets th-h.
  s->Reply(s->Expect("thread/start"), R"({"thread":{"id":"th-h"}})");
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-h"}})");
  Completed(*s, "th-h", "tu-h");
  // Helper threads are unsubscribed before Invoke returns, so this request needs its reply before
  // the future is ready.
  s->Reply(s->Expect("thread/unsubscribe"), "{}");
  EXPECT_THAT(h.get().error, IsOk());

  Completed(*s, "th-1", "tu-1");
  EXPECT_THAT(first.get().error, IsOk());
  EXPECT_TRUE(err->done()->WaitFor(10s));

  // The finished session resumes.
  auto resumed = Run(again);
  Value resume = s->Expect("thread/resume");
  // The two keys that OpenThread adds when it resumes.
  EXPECT_EQ(Member(*resume.Find("params"), "threadId"), R"("th-1")");
  EXPECT_EQ(Member(*resume.Find("params"), "excludeTurns"), "true");
  s->Reply(resume, R"({"thread":{"id":"th-1"}})");
  // A new turn on the same thread has its own id, so the completion below has to name tu-2.
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-2"}})");
  Completed(*s, "th-1", "tu-2");
  EXPECT_THAT(resumed.get().error, IsOk());
}

// Three ways for opening a thread to fail: the session is gone, the server refuses for another
// reason, and the reply holds no id.
TEST_F(DriverTest, ResumingAForgottenSession) {
  invokers::Request req = AgentRequest();
  req.session_id = "th-gone";
  auto turn = Run(req);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  // Code and message both have to match, including the session id at the end, for the error to
  // become a SessionMissingError.
  s->ReplyError(s->Expect("thread/resume"), -32600, "no rollout found for thread id th-gone");
  invokers::Outcome out = turn.get();
  EXPECT_THAT(
      out.error,
      ErrorText("invokers/codex: thread/resume: app-server error -32600: no rollout found for thread id th-gone"));
  // The typed error sits under the prefix, and the text checked above is still the one the server
  // sent.
  const auto* missing = base::As<invokers::SessionMissingError>(out.error);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->session_id(), "th-gone");
  EXPECT_EQ(out.response.invoker_version, "0.177.3");

  // Any other refusal is a plain error.
  auto other = Run(req);
  // The same code with another message, which shows that the code alone does not make a session
  // missing.
  s->ReplyError(s->Expect("thread/resume"), -32600, "thread is archived");
  invokers::Outcome plain = other.get();
  EXPECT_THAT(plain.error, ErrorText("invokers/codex: thread/resume: app-server error -32600: thread is archived"));
  EXPECT_EQ(base::As<invokers::SessionMissingError>(plain.error), nullptr);

  auto empty = Run(AgentRequest());
  // A well-formed reply with an empty id has to be refused, because turn/start needs a thread id.
  s->Reply(s->Expect("thread/start"), R"({"thread":{"id":""}})");
  EXPECT_THAT(empty.get().error, ErrorText("invokers/codex: thread/start returned an empty thread id"));
}

TEST_F(DriverTest, CancelledWhileTheThreadOpensTheThreadIsLetGoExactlyOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto turn = Run(AgentRequest(), ctx);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  // Taking the request before the cancellation makes sure that the call is pending by then; an
  // earlier cancel could end Invoke before anything is sent.
  Value start = s->Expect("thread/start");
  cancel();
  // Invoke returns while thread/start is still unanswered, so a slow server does not hold up the
  // caller.
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorText("invokers/codex: thread/start: context canceled"));
  // The server creates the thread anyway.
  s->Reply(start, R"({"thread":{"id":"th-late"}})");
  // The unsubscribe can come only after the late reply, which is where the background task learns
  // the id.
  Value unsub = s->Expect("thread/unsubscribe");
  EXPECT_EQ(Member(unsub, "params"), R"({"threadId":"th-late"})");
  s->Reply(unsub, "{}");
  // Checks the "exactly once" of the test's name by listening a little longer for a second
  // request.
  EXPECT_FALSE(s->Receives("thread/unsubscribe", 100ms));
}

// The usual cancellation: the turn is interrupted, Codex confirms its end, and the text received
// so far is returned with the error.
TEST_F(DriverTest, CancellingARunningTurnInterruptsItAndKeepsWhatCame) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto turn = Run(AgentRequest(), ctx);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m","delta":"partial")"));
  // The delta has to reach the handler before the cancel, or "partial" might be missing from the
  // response.
  ASSERT_TRUE(Eventually([&] { return chunks.Has("text:^partial"); }));
  cancel();
  Value interrupt = s->Expect("turn/interrupt");
  EXPECT_EQ(Member(interrupt, "params"), R"({"threadId":"th-1","turnId":"tu-1"})");
  s->Reply(interrupt, "{}");
  // The reply to the interrupt is not enough; this notification is what closes the run and ends
  // the wait.
  Completed(*s, "th-1", "tu-1", "interrupted");
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorIs(&base::kErrCanceled));
  // The exact text shows that a confirmed stop adds nothing to the context's error.
  EXPECT_THAT(out.error, ErrorText("context canceled"));
  EXPECT_EQ(out.response.text, "partial");
  EXPECT_EQ(out.response.session_id, "th-1");
}

// Codex answers the interrupt but does not report the end. The caller gets its answer after the
// stop timeout, while the thread stays blocked until the real end.
TEST_F(DriverTest, AnInterruptNotConfirmedInFiveSecondsLeavesTheThreadBusy) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto turn = Run(AgentRequest(), ctx);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Notify("item/agentMessage/delta", Params("th-1", "tu-1", R"("itemId":"m","delta":"working")"));
  ASSERT_TRUE(Eventually([&] { return chunks.Has("text:^working"); }));  // the turn runs
  cancel();
  Value interrupt = s->Expect("turn/interrupt");
  // Taken before the interrupt is answered, because the timer of the stop wait is armed only after
  // that reply. Read later, the count might include the timer already and the check below would
  // wait in vain.
  int armed = counting.Armed();
  s->Reply(interrupt, "{}");
  // Codex never reports the end within the wait (the timer armed after the interrupt).
  ASSERT_TRUE(Eventually([&] { return counting.Armed() > armed; }));
  // Moves the test clock by the whole stop timeout, so the test does not spend five real seconds.
  clock.Advance(5s);
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorIs(&base::kErrCanceled));
  EXPECT_THAT(out.error, ErrorIs(&invokers::kErrSessionBusy));
  // Both errors are present, one on each line: the cancellation first, then the stop that was not
  // confirmed.
  EXPECT_THAT(out.error, ErrorText("context canceled\ninvokers/codex: stopping turn could not be confirmed: "
                                   "provider session is still running or stopping"));
  // The thread stays busy until Codex ends the turn.
  invokers::Request again = AgentRequest();
  again.session_id = "th-1";
  // The run is still in turns_, because ReleaseTurn puts off its removal until the terminal
  // closes.
  EXPECT_THAT(server->Invoke(base::Context::Background(), nullptr, again).error, ErrorIs(&invokers::kErrSessionBusy));
  const auto* busy = base::As<invokers::SessionBusyError>(out.error);
  ASSERT_NE(busy, nullptr);
  Completed(*s, "th-1", "tu-1", "interrupted");
  // Once this signal is up a resume may start at once: an entry with a closed terminal does not
  // count as busy, even if the cleanup task has not removed it yet.
  ASSERT_TRUE(busy->done()->WaitFor(10s));
  auto resumed = Run(again);
  s->Reply(s->Expect("thread/resume"), R"({"thread":{"id":"th-1"}})");
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":"tu-2"}})");
  Completed(*s, "th-1", "tu-2");
  EXPECT_THAT(resumed.get().error, IsOk());
}

// The cancel falls between sending turn/start and its reply, when there is no turn id to interrupt
// with yet.
TEST_F(DriverTest, ATurnStartThatAnswersAfterTheCallerGaveUpIsStopped) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto turn = Run(AgentRequest(), ctx);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  s->Reply(s->Expect("thread/start"), R"({"thread":{"id":"th-1"}})");
  Value start = s->Expect("turn/start");
  cancel();
  // Returns with the start still unanswered; the late task now owns the reply.
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorIs(&base::kErrCanceled));
  const auto* busy = base::As<invokers::SessionBusyError>(out.error);
  ASSERT_NE(busy, nullptr);
  EXPECT_THAT(out.error, ErrorHasSubstr("turn start pending; stopping is not yet confirmed"));
  // The late reply starts the turn; it is interrupted at once, and the busy error's signal
  // rises when Codex ends it.
  s->Reply(start, R"({"turn":{"id":"tu-1"}})");
  // Sent by the background task, with the id from the late reply, after Invoke has already
  // returned.
  Value interrupt = s->Expect("turn/interrupt");
  EXPECT_EQ(Member(interrupt, "params"), R"({"threadId":"th-1","turnId":"tu-1"})");
  s->Reply(interrupt, "{}");
  // The interrupt has been answered but the turn has not ended, so the signal must still be down.
  EXPECT_FALSE(busy->done()->HasBeenNotified());
  Completed(*s, "th-1", "tu-1", "interrupted");
  EXPECT_TRUE(busy->done()->WaitFor(10s));
}

// Two starts that yield no usable turn: an error reply, and a reply that succeeds but has an empty
// id.
TEST_F(DriverTest, ARefusedTurnStart) {
  auto turn = Run(AgentRequest());
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  s->Reply(s->Expect("thread/start"), R"({"thread":{"id":"th-1"}})");
  // The error reply fails the run, and its text comes back under the "start turn" prefix.
  s->ReplyError(s->Expect("turn/start"), -32602, "bad model");
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorText("invokers/codex: start turn: app-server error -32602: bad model"));
  // Refused, so no interrupt; and a turn start without a turn id is stopped.
  auto next = Run(AgentRequest());
  s->Reply(s->Expect("thread/start"), R"({"thread":{"id":"th-2"}})");
  s->Reply(s->Expect("turn/start"), R"({"turn":{"id":""}})");
  invokers::Outcome empty = next.get();
  // The prefix appears twice: the error about the empty id already has one, and Invoke adds its
  // own for the failed start.
  EXPECT_THAT(empty.error,
              ErrorHasSubstr("invokers/codex: start turn: invokers/codex: turn/start returned an empty turn id"));
  // Without a turn id there is nothing the server could interrupt.
  EXPECT_FALSE(s->Receives("turn/interrupt", 50ms));
}

// A spawned child keeps the run open even if no turn of it has been seen, so the end of the main
// turn is not enough.
TEST_F(DriverTest, ASpawnedChildThatNeverStartsHoldsTheTurnUntilCancelled) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto turn = Run(AgentRequest(), ctx);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  // The finished spawnAgent call names c1 as receiver; nothing is heard of that thread afterwards.
  s->Notify(
      "item/completed",
      Params("th-1", "tu-1",
             R"("item":{"id":"sp","type":"collabAgentToolCall","tool":"spawnAgent","receiverThreadIds":["c1"]})"));
  Completed(*s, "th-1", "tu-1");
  // The main turn is complete, yet Invoke has to keep waiting for the child.
  EXPECT_EQ(turn.wait_for(100ms), std::future_status::timeout);
  // Read before the cancel, since no interrupt is sent here and the wait's timer can be armed
  // right after it.
  int armed = counting.Armed();
  cancel();
  // Nothing of it runs to interrupt; the wait for its end is bounded.
  ASSERT_TRUE(Eventually([&] { return counting.Armed() > armed; }));
  clock.Advance(5s);
  invokers::Outcome out = turn.get();
  EXPECT_THAT(out.error, ErrorIs(&base::kErrCanceled));
  EXPECT_THAT(out.error, ErrorIs(&invokers::kErrSessionBusy));
  // The main turn has ended and the child has no turn id, so there is nobody to interrupt.
  EXPECT_FALSE(s->Receives("turn/interrupt", 50ms));
}

// The turn has been accepted when the binding fails, so it must be stopped before the error is
// returned.
TEST_F(DriverTest, ABindingTheToolHostRefusesStopsTheTurn) {
  invokers::Request req = AgentRequest();
  // The first callback is bind_turn, which refuses here; the second, bind_subagent_turn, is left
  // empty.
  req.mcp_connection = invokers::MCPConnection{
      "http://127.0.0.1:9/mcp/x", [](std::string_view, std::string_view) { return base::Error::New("unknown turn"); },
      nullptr};
  auto turn = Run(req);
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  Open(*s, "th-1", "tu-1");
  s->Reply(s->Expect("turn/interrupt"), "{}");
  // The end comes within the stop timeout, so the error below holds the binding failure and
  // nothing about a busy session.
  Completed(*s, "th-1", "tu-1", "interrupted");
  EXPECT_THAT(turn.get().error, ErrorText("invokers/codex: bind MCP Turn: unknown turn"));
}

// --- approvals and questions ---

class ApprovalTest : public DriverTest {
 protected:
  // The handlers fill this while the test body reads it from its own thread, so both sides take
  // the mutex.
  struct Seen {
    std::mutex mu;
    std::vector<invokers::PermissionRequest> requests;
    std::vector<invokers::QuestionRequest> questions;
  };
  // Makes an agent request whose handlers record what they are asked. The decision comes from the
  // given function; with a null one the permission handler returns an error. The question handler
  // answers "color" with "red", whatever was asked.
  invokers::Request WithHandlers(std::function<invokers::PermissionDecision(const base::Context&)> decide) {
    invokers::Request req = AgentRequest();
    req.permissions = [this, decide](
                          const base::Context& ctx,
                          const invokers::PermissionRequest& r) -> base::Result<invokers::PermissionDecision> {
      {
        std::lock_guard<std::mutex> l(seen.mu);
        // Recorded before decide runs, so a test can see that the request has arrived while its
        // decision still blocks.
        seen.requests.push_back(r);
      }
      if (!decide) return base::Error::New("handler broke");
      return decide(ctx);
    };
    req.questions = [this](const base::Context&,
                           const invokers::QuestionRequest& q) -> base::Result<invokers::QuestionReply> {
      {
        std::lock_guard<std::mutex> l(seen.mu);
        seen.questions.push_back(q);
      }
      invokers::QuestionReply reply;
      reply.answers = {{"color", {"red"}, ""}};
      return reply;
    };
    return req;
  }
  // The id is inserted as raw JSON, so 31 gives a number and "a-1" with its quotes a string. The
  // turn id is fixed to tu-1, the turn that Running opens.
  static std::string CommandRequest(const std::string& id, const std::string& thread) {
    return R"({"id":)" + id + R"(,"method":"item/commandExecution/requestApproval","params":{"threadId":")" + thread +
           R"(","turnId":"tu-1","itemId":"c1","command":"rm -rf build","cwd":"/w","proposedExecpolicyAmendment":["rm","-rf"]}})";
  }
  Seen seen;
};

// Allowing a command for good returns the server's own proposal: the words rm and -rf come back as
// the execpolicy amendment.
TEST_F(ApprovalTest, ACommandAllowedAlways) {
  std::future<invokers::Outcome> turn;
  std::shared_ptr<testing::FakeSession> s = Running(turn, WithHandlers([](const base::Context&) {
                                                      return invokers::PermissionDecision{"allow_always", ""};
                                                    }));
  ASSERT_TRUE(s);
  s->Send(CommandRequest("31", "th-1"));
  std::optional<Value> reply = s->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      Text(*reply),
      R"({"id":31,"result":{"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["rm","-rf"]}}}})");
  {
    std::lock_guard<std::mutex> l(seen.mu);
    ASSERT_EQ(seen.requests.size(), 1u);
    // The handler sees the id as text, while the reply above has it as the number 31 again.
    EXPECT_EQ(seen.requests[0].id, "31");
    EXPECT_EQ(seen.requests[0].command, "rm -rf build");
    // The proposed words are joined by a space into one value that can be shown to the user.
    EXPECT_EQ(seen.requests[0].always_allow[0].value, "rm -rf");
  }
  Completed(*s, "th-1", "tu-1");
  EXPECT_THAT(turn.get().error, IsOk());
}

// A decline has no room for the reason, so the reason follows in a turn/steer request.
TEST_F(ApprovalTest, ADenialWithAReasonIsSteeredIntoTheTurn) {
  std::future<invokers::Outcome> turn;
  std::shared_ptr<testing::FakeSession> s = Running(turn, WithHandlers([](const base::Context&) {
                                                      // The outer spaces are there on purpose: the steered
                                                      // text below has to be "not in prod" without them.
                                                      return invokers::PermissionDecision{"deny", "  not in prod  "};
                                                    }));
  ASSERT_TRUE(s);
  s->Send(CommandRequest(R"("a-1")", "th-1"));
  std::optional<Value> reply = s->Next();
  ASSERT_TRUE(reply);
  // The decline comes before the steer, and the string id is returned as a string.
  EXPECT_EQ(Text(*reply), R"({"id":"a-1","result":{"decision":"decline"}})");
  Value steer = s->Expect("turn/steer");
  // The expected turn id ties the text to the turn in which the command was denied.
  EXPECT_EQ(Member(steer, "params"),
            R"({"threadId":"th-1","expectedTurnId":"tu-1","input":[{"type":"text","text":"not in prod"}]})");
  s->Reply(steer, "{}");
  Completed(*s, "th-1", "tu-1");
  EXPECT_THAT(turn.get().error, IsOk());
}

// Whatever goes wrong with a request, the server gets a reply, in the shape that its method needs:
// a decision, an empty permission set or empty answers.
TEST_F(ApprovalTest, RequestsNobodyCanAnswerAreDeclinedAtOnce) {
  std::future<invokers::Outcome> turn;
  std::shared_ptr<testing::FakeSession> s = Running(turn, WithHandlers(nullptr));  // the handler fails
  ASSERT_TRUE(s);
  // The five cases are an unknown thread, a thread id of the wrong type, params that are not an
  // object, questions for an unknown thread, and a handler that fails.
  struct Case {
    std::string request, reply;
  } cases[] = {
      {CommandRequest("1", "th-unknown"), R"({"id":1,"result":{"decision":"decline"}})"},
      {R"({"id":2,"method":"item/fileChange/requestApproval","params":{"threadId":7}})",
       R"({"id":2,"result":{"decision":"decline"}})"},
      {R"({"id":3,"method":"item/permissions/requestApproval","params":"text"})",
       R"({"id":3,"result":{"permissions":{},"scope":"turn"}})"},
      {R"({"id":4,"method":"item/tool/requestUserInput","params":{"threadId":"th-unknown","questions":[]}})",
       R"({"id":4,"result":{"answers":{}}})"},
      {CommandRequest("5", "th-1"), R"({"id":5,"result":{"decision":"decline"}})"},  // the failing handler
  };
  for (const Case& c : cases) {
    s->Send(c.request);
    // Each reply is read before the next request goes out, so it can be matched to its case
    // without looking at the id.
    std::optional<Value> reply = s->Next();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(Text(*reply), c.reply);
  }
  // A failing handler declines without a reason, so nothing is steered into the turn.
  EXPECT_FALSE(s->Receives("turn/steer", 50ms));
  Completed(*s, "th-1", "tu-1");
  EXPECT_THAT(turn.get().error, IsOk());
}

// Codex settles request 41 itself while the handler is still deciding. The handler's context is
// cancelled, and its later answer must be dropped.
TEST_F(ApprovalTest, ARequestResolvedByCodexWhileTheUserDecidesGetsNoReply) {
  std::promise<void> asked;
  std::shared_future<void> asked_f = asked.get_future().share();
  std::promise<void> release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> saw_cancel{false};
  std::future<invokers::Outcome> turn;
  std::shared_ptr<testing::FakeSession> s = Running(turn, WithHandlers([&](const base::Context& ctx) {
                                                      asked.set_value();
                                                      ctx.done().Wait();  // the prompt is withdrawn
                                                      saw_cancel = true;
                                                      // Holds the handler until the test has seen the
                                                      // cancellation, so the answer surely comes after the
                                                      // request was resolved.
                                                      release_f.wait();
                                                      return invokers::PermissionDecision{"allow_once", ""};
                                                    }));
  ASSERT_TRUE(s);
  s->Send(CommandRequest("41", "th-1"));
  asked_f.wait();
  // Names the request by the number 41, the same JSON value as the id it was sent with.
  s->Notify("serverRequest/resolved", R"({"threadId":"th-1","requestId":41})");
  ASSERT_TRUE(Eventually([&] { return saw_cancel.load(); }));
  release.set_value();
  // The answer task ends without writing; the next message is the questions' reply.
  s->Send(R"({"id":42,"method":"item/tool/requestUserInput","params":{"threadId":"th-1","itemId":"q",)"
          R"("questions":[{"id":"color","question":"Which?","options":[{"label":"red"}]}]}})");
  // Were 41 answered after all, that reply could turn up here; the check for id 42 would then
  // fail.
  std::optional<Value> reply = s->Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(*reply), R"({"id":42,"result":{"answers":{"color":{"answers":["red"]}}}})");
  {
    std::lock_guard<std::mutex> l(seen.mu);
    ASSERT_EQ(seen.questions.size(), 1u);
    EXPECT_EQ(seen.questions[0].id, "42");
    // The item id of the request reaches the handler as the tool call id.
    EXPECT_EQ(seen.questions[0].tool_call_id, "q");
  }
  Completed(*s, "th-1", "tu-1");
  EXPECT_THAT(turn.get().error, IsOk());
}

// The turn ends while a handler still waits for the user. Its context has to be cancelled, and
// Invoke must not return before the handler has.
TEST_F(ApprovalTest, APromptDoesNotOutliveItsTurn) {
  std::atomic<bool> ended{false};
  std::future<invokers::Outcome> turn;
  std::shared_ptr<testing::FakeSession> s = Running(turn, WithHandlers([&](const base::Context& ctx) {
                                                      ctx.done().Wait();
                                                      ended = true;
                                                      return invokers::PermissionDecision{"allow_once", ""};
                                                    }));
  ASSERT_TRUE(s);
  s->Send(CommandRequest("51", "th-1"));
  // Waits until the handler has been entered; otherwise the turn could end before there is a
  // prompt to withdraw.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(seen.mu);
    return !seen.requests.empty();
  }));
  Completed(*s, "th-1", "tu-1");
  EXPECT_THAT(turn.get().error, IsOk());
  // Checked right after Invoke returned, without a wait: stopping the approvals includes waiting
  // for the running handler.
  EXPECT_TRUE(ended.load());
  // The handler did return allow_once, but after the end of its turn that answer is not sent.
  EXPECT_FALSE(s->Next(50ms).has_value());  // no reply after the turn
}

}  // namespace
}  // namespace platform::codex
