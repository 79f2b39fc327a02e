#include "domain/conversation/owner.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/process/process.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/memory/public/store.h"
#include "domain/usage/public/ledger.h"
#include "platform/invokers/errors.h"
#include "platform/paths/paths.h"

namespace domain::conversation {
namespace {

namespace invokers = platform::invokers;
using base::testing::IsOk;
using ::testing::HasSubstr;

// What one scripted call does: stream chunks through `emit`, then return an outcome. It may
// block on `gate` until the test lets it go, and observes ctx cancellation there.
struct Script {
  std::vector<invokers::StreamChunk> chunks;
  invokers::Outcome outcome;
  bool wait_gate = false;  // wait after the chunks until Release() or cancel
  bool throw_panic = false;
  std::function<void()> before_return;  // runs after the gate, before returning
};

class ScriptedInvoker final : public invokers::Streamer {
 public:
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override {
    return InvokeStream(ctx, req, nullptr);
  }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }

  invokers::Outcome InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) override {
    Script s;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(req);
      if (!scripts_.empty()) {
        s = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        s.outcome.response.text = "ok";
        s.outcome.response.session_id = "sess-default";
      }
      ++calls_;
      cv_.notify_all();
    }
    for (const auto& c : s.chunks)
      if (on_chunk) on_chunk(c);
    if (s.wait_gate) {
      {
        std::unique_lock lock(mu_);
        waiting_ = true;
        cv_.notify_all();
      }
      for (;;) {
        std::unique_lock lock(mu_);
        if (released_) {
          released_ = false;
          waiting_ = false;
          break;
        }
        if (ctx.Err()) {
          waiting_ = false;
          lock.unlock();
          if (s.before_return) s.before_return();
          return {s.outcome.response, ctx.Err()};
        }
        cv_.wait_for(lock, std::chrono::milliseconds(2));
      }
    }
    if (s.throw_panic) throw std::runtime_error("scripted fault");
    if (s.before_return) s.before_return();
    return s.outcome;
  }

  void Push(Script s) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(s));
  }
  void WaitUntilWaiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<invokers::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::vector<invokers::Request> requests_;
  int calls_ = 0;
  bool waiting_ = false;
  bool released_ = false;
};

class FakeRuntime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    if (busy) return base::Errorf("runtime: agent busy");
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    send_mu.lock();
    return base::OnceClosure([this] { send_mu.unlock(); });
  }
  int64_t ContextWindow(std::string_view key) override {
    std::lock_guard lock(windows_mu);
    ++window_lookups;
    auto it = windows.find(std::string(key));
    return it == windows.end() ? 0 : it->second;
  }
  base::Result<Components> ConversationComponents(std::string_view agent_id) override {
    if (agent_id != "main") return base::Errorf("agents: not found");
    Components c;
    c.store = store;
    c.preload = preload;
    c.target.selection = {"claude", "anthropic", model};
    c.target.effort = effort;
    c.target.invoker = invoker;
    c.target.installation.path = "inst-1";
    return c;
  }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override { return not_ready; }
  int WindowLookups() {
    std::lock_guard lock(windows_mu);
    return window_lookups;
  }

  memory::Store* store = nullptr;
  agents::preload::MemorySource* preload = nullptr;
  // Set between Turns only: a Turn reads them before its send is acknowledged.
  std::string model = "claude-test";
  std::string effort;
  std::mutex windows_mu;
  std::map<std::string, int64_t> windows;  // the catalog's listed windows by selection key
  int window_lookups = 0;
  std::shared_ptr<ScriptedInvoker> invoker;
  std::optional<NotReady> not_ready;
  bool busy = false;
  std::mutex send_mu;
};

// An Agent memory holding one Signal, whose usage folder is ROOT/usage.
class OneSignalMemory final : public agents::preload::MemorySource {
 public:
  std::string AgentID() const override { return "main"; }
  base::Result<std::string> LoadGlobalUserMD() override { return std::string(); }
  base::Result<std::string> LoadUserMD() override { return std::string(); }
  base::Result<std::string> LoadMemoryMD() override { return std::string(); }
  base::Error ConversationNewestFirst(std::string_view, const BlockVisitor&) override { return {}; }
  std::string TranscriptForPrompt(std::string_view raw) override { return std::string(raw); }
  base::Error SignalsBefore(int64_t, const SignalVisitor& visit) override {
    visit(1'700'000'000'000, "Watered the tomatoes.");
    return {};
  }
  std::string AbsPath(std::string_view rel) const override { return root + "/" + std::string(rel); }
  std::string root;
};

class Recorder {
 public:
  void Add(const Event& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  // Waits for `n` events named `name`.
  std::vector<Event> WaitFor(std::string_view name, size_t n = 1) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return CountLocked(name) >= n; });
    EXPECT_TRUE(ok) << "waiting for " << name;
    return NamedLocked(name);
  }
  std::vector<Event> Named(std::string_view name) {
    std::lock_guard lock(mu_);
    return NamedLocked(name);
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& e : events_) out.emplace_back(EventName(e));
    return out;
  }

 private:
  size_t CountLocked(std::string_view name) { return NamedLocked(name).size(); }
  std::vector<Event> NamedLocked(std::string_view name) {
    std::vector<Event> out;
    for (auto& e : events_)
      if (EventName(e) == name) out.push_back(e);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

invokers::StreamChunk Text(std::string t, bool start = false) {
  invokers::StreamChunk c;
  c.kind = "text";
  c.text = std::move(t);
  c.message_start = start;
  c.ts = 1;
  return c;
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Put("main", "SOUL.md", "# Main\n\nHelpful.\n");
    dir_.Put("main", "AGENTS.md", "# Rules\n\nBe brief.\n");
    dir_.Put("main", "agent.json", R"({"name":"Main"})");
    store_ = std::move(memory::Store::OpenAt(dir_.root(), "main")).release_value();
    sessions_ = std::move(sessions::Manager::Open(dir_.path() + "/state/sessions.json")).release_value();
    runtime_.store = store_.get();
    runtime_.invoker = invoker_;
    registry_ = std::move(agents::NewProfileRegistry(dir_.path(), true)).release_value();
    MakeOwner();
  }
  // The Owner's threads call into the fixture until it is gone.
  void TearDown() override {
    sub_.Reset();
    owner_.reset();
  }
  void MakeOwner() {
    OwnerOptions o;
    o.profile_id = "p1";
    o.runtime = &runtime_;
    o.sessions = sessions_.get();
    o.registry = registry_;
    o.on_stream_idle = [this](const std::string& a, const std::string& s) {
      std::lock_guard lock(idle_mu_);
      idle_.push_back(a + "/" + s);
    };
    o.drain_timeout = std::chrono::seconds(5);
    owner_ = std::move(Owner::New(std::move(o))).release_value();
    sub_ = owner_->Subscribe([this](const Event& ev) { rec_.Add(ev); });
  }
  std::string Transcript() {
    std::string out;
    std::string mem = dir_.path() + "/agents/main/memory";
    for (auto& e : std::filesystem::directory_iterator(mem)) {
      if (e.path().extension() != ".md") continue;
      std::ifstream in(e.path());
      std::ostringstream s;
      s << in.rdbuf();
      out += s.str();
    }
    return out;
  }
  SendMessageResult Send(std::string body, std::string nonce, std::string stream = "") {
    auto r = owner_->SendMessage("p1", "", stream, std::move(body), std::move(nonce));
    EXPECT_THAT(r.error(), IsOk());
    return r.ok() ? *r : SendMessageResult{};
  }

  agents::testing::ProfileDir dir_;
  std::unique_ptr<memory::Store> store_;
  std::unique_ptr<sessions::Manager> sessions_;
  std::shared_ptr<agents::Registry> registry_;
  std::shared_ptr<ScriptedInvoker> invoker_ = std::make_shared<ScriptedInvoker>();
  FakeRuntime runtime_;
  Recorder rec_;
  std::unique_ptr<Owner> owner_;
  base::Registration sub_;
  std::mutex idle_mu_;
  std::vector<std::string> idle_;
};

// A delta of any size (a CLI writes a whole file or an image in one) reaches the page in pieces
// of a bounded size, cut between characters, numbered on, and only the first starts a message.
TEST_F(OwnerTest, AHugeTextDeltaReachesThePageInBoundedPieces) {
  std::string huge;
  while (huge.size() < 200 * 1024) huge += "a\u00e9\u4e2d";  // one, two and three bytes a character
  Script s;
  s.chunks = {Text("Before"), Text(huge, true), Text("after")};
  s.outcome.response.text = "Before\n\n" + huge + "after";
  s.outcome.response.session_id = "sess-1";
  invoker_->Push(s);
  EXPECT_EQ(Send("hi", "n1").state, "accepted");
  rec_.WaitFor(kEventTurnCompleted);
  auto chunks = rec_.Named(kEventReplyChunk);
  ASSERT_GE(chunks.size(), 6u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = std::get<ReplyChunkEvent>(chunks[i]);
    EXPECT_EQ(c.seq, int64_t(i));
    EXPECT_LE(c.text.size(), 64u * 1024);
    EXPECT_NE(static_cast<unsigned char>(c.text[0]) & 0xC0, 0x80) << "piece " << i << " starts inside a character";
    EXPECT_EQ(c.message_start, i == 1) << i;
    if (i > 0 && i + 1 < chunks.size()) joined += c.text;
  }
  EXPECT_EQ(joined, huge);
  EXPECT_EQ(std::get<ReplyChunkEvent>(chunks.back()).text, "after");
}

TEST_F(OwnerTest, CompletedTurnStreamsStoresAndResumes) {
  Script s;
  s.chunks = {Text("Hello"), Text(" there"), Text("Second", true)};
  invokers::StreamChunk review;
  review.kind = "permission_review";
  s.chunks.push_back(review);
  invokers::StreamChunk tool;
  tool.kind = "tool_result";
  tool.tool_call = {.id = "t1", .name = "mcp__tarnwick__get_topic", .use_ts = 10, .result_ts = 25};
  s.chunks.push_back(tool);
  // A refused call whose result is longer than the chat keeps, in two-byte characters.
  invokers::StreamChunk refused = tool;
  std::string long_output = "x";  // so that the limit falls inside a character
  for (int i = 0; i < 3000; ++i) long_output += "\u00e9";
  refused.tool_call = {
      .id = "t2", .name = "mcp__tarnwick__register_service", .output = long_output, .is_error = true, .refused = true};
  s.chunks.push_back(refused);
  s.outcome.response.text = "Hello there\n\nSecond <tarnwick:note>hidden</tarnwick:note>";
  s.outcome.response.session_id = "sess-1";
  invoker_->Push(s);
  SendMessageResult r = Send("hi", "n1");
  EXPECT_EQ(r.state, "accepted");
  EXPECT_EQ(r.profile_id, "p1");
  ASSERT_TRUE(r.started.has_value());
  EXPECT_EQ(r.started->user_message->body, "hi");
  auto done = rec_.WaitFor(kEventTurnCompleted);
  const auto& completed = std::get<TurnCompletedEvent>(done[0]);
  EXPECT_EQ(completed.agent_reply_clean, "Hello there\n\nSecond");
  EXPECT_EQ(completed.profile_id, "p1");
  auto chunks = rec_.Named(kEventReplyChunk);
  ASSERT_EQ(chunks.size(), 5u);  // the review takes no number
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(std::get<ReplyChunkEvent>(chunks[i]).seq, int64_t(i));
  const auto& done_tool = std::get<ReplyChunkEvent>(chunks[3]);
  EXPECT_EQ(done_tool.tool_name, "get_topic");
  EXPECT_EQ(done_tool.tool_title, "Read a help topic");
  EXPECT_EQ(done_tool.ms, 15);
  EXPECT_FALSE(done_tool.refused);
  const auto& refused_tool = std::get<ReplyChunkEvent>(chunks[4]);
  EXPECT_EQ(refused_tool.tool_name, "register_service");
  EXPECT_EQ(refused_tool.tool_title, "Register a Service");
  EXPECT_TRUE(refused_tool.refused);
  EXPECT_TRUE(refused_tool.is_error);
  EXPECT_EQ(refused_tool.tool_output, long_output.substr(0, 4095) + "\n\u2026");
  // Fresh session: system prompt and the user-message heading.
  auto reqs = invoker_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].system_prompt, HasSubstr("Helpful."));
  EXPECT_THAT(reqs[0].prompt, HasSubstr("=== User message ===\n\nhi"));
  EXPECT_TRUE(reqs[0].session_id.empty());
  // The stream goes idle once the Turn is done.
  for (int i = 0; i < 2000 && !owner_->StreamIdle("main", ""); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(owner_->StreamIdle("main", ""));
  std::string transcript = Transcript();
  EXPECT_THAT(transcript, HasSubstr("hi"));
  EXPECT_THAT(transcript, HasSubstr("Second"));
  EXPECT_THAT(transcript, ::testing::Not(HasSubstr("hidden")));
  auto saved = sessions_->Get("main", "in-app-default", "claude");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->session_id, "sess-1");
  EXPECT_EQ(saved->installation, "inst-1");

  // The next message resumes: the saved session, no system prompt, the message alone.
  Send("again", "n2");
  rec_.WaitFor(kEventTurnCompleted, 2);
  reqs = invoker_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].session_id, "sess-1");
  EXPECT_TRUE(reqs[1].system_prompt.empty());
  EXPECT_EQ(reqs[1].prompt, "again");
}

// The failed outcomes: what the UI hears and what the transcript keeps.
TEST_F(OwnerTest, FailedOutcomes) {
  struct Case {
    const char* name;
    base::Error error;
    std::string shown;         // the chat:turn-failed sentence
    std::string detail;        // substring of the error behind it
    std::string status;        // chat:auth-error status; empty: none
    std::string kind;          // transcript failure kind
    std::string partial = {};  // streamed before the failure: kept as the reply
  } cases[] = {
      {"sign-in", base::Error::Make<invokers::AuthenticationError>("anthropic", base::Errorf("401 unauthorized")),
       "Claude couldn't reply because sign-in needs attention.", "401 unauthorized", "unauthenticated", "auth"},
      {"missing CLI", base::Errorf("exec: claude: executable file not found in $PATH"),
       "Claude Code could not be started: its program was not found. Check Settings › AI tools.",
       "executable file not found", "missing", "error"},
      {"busy", base::Error::Make<invokers::SessionBusyError>(std::make_shared<base::Notification>()),
       "The previous reply is still ending. Try again in a moment.", "chat: agent invocation: ", "", "error"},
      {"exit status",
       base::Wrapf(base::process::ExitStatus::Exited(1).Err(), "invokers/claude: I registered it (exit status 1)"),
       "Claude Code stopped with exit status 1.", "chat: agent invocation: invokers/claude: I registered it", "",
       "error", "I registered the **Docs preview** Service."},
      // The CLI said what failed: its sentence leads, the exit status stays behind it.
      {"the CLI's own sentence",
       invokers::ExitError("claude", base::process::ExitStatus::Exited(1).Err(), "API Error: 400 Scripted failure", "",
                           base::Duration(0), {}),
       "API Error: 400 Scripted failure.", "invokers/claude: API Error: 400 Scripted failure (exit status 1)", "",
       "error"},
      {"anything else", base::Errorf("chat: prepare: something internal"), "Couldn't reply because of an error.",
       "something internal", "", "error"},
  };
  size_t n = 0, auth_events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Script s;
    s.outcome.error = c.error;
    if (!c.partial.empty()) s.chunks = {Text(c.partial)};
    invoker_->Push(s);
    Send(std::string("msg ") + c.name, std::string("nonce-") + c.name, std::string("s") + std::to_string(n));
    auto failed = rec_.WaitFor(kEventTurnFailed, n);
    EXPECT_EQ(std::get<TurnFailedEvent>(failed.back()).error, c.shown);
    EXPECT_THAT(std::get<TurnFailedEvent>(failed.back()).detail, HasSubstr(c.detail));
    if (!c.status.empty()) {
      auto auth = rec_.WaitFor(kEventAuthError, ++auth_events);
      EXPECT_EQ(std::get<AuthErrorEvent>(auth.back()).status, c.status);
      EXPECT_EQ(std::get<AuthErrorEvent>(auth.back()).invoker, "claude");
    }
    EXPECT_THAT(Transcript(), HasSubstr(c.partial.empty() ? "_(failed before a reply)_" : c.partial));
    EXPECT_THAT(Transcript(), HasSubstr("[failed:" + c.kind + "]"));
  }
  EXPECT_EQ(rec_.Named(kEventAuthError).size(), 2u);
  EXPECT_TRUE(rec_.Named(kEventTurnCompleted).empty());
}

// A CLI's invalid UTF-8, NULs and terminal escapes never reach the day file or the chat raw:
// invalid bytes read U+FFFD, escape sequences and control characters other than tab and line
// feed are dropped, in the transcript, the streamed chunks and the finished reply alike.
TEST_F(OwnerTest, TranscriptTextIsValidAndFreeOfControlBytes) {
  const std::string raw = std::string("Done \x1b[1;31mred\x1b[0m, a NUL") + '\0' + "here\r\n\tnext\xff\xfe line" +
                          "\x1b]0;title\x07\x7f\xc2\x9b end";
  const std::string clean = "Done red, a NULhere\n\tnext\xef\xbf\xbd\xef\xbf\xbd line end";
  Script s;
  s.chunks = {Text(raw)};
  s.outcome.response.text = raw;
  invoker_->Push(s);
  Send(std::string("user text\x1b[2J with a bell\a"), "n1");
  auto done = rec_.WaitFor(kEventTurnCompleted);
  EXPECT_EQ(std::get<TurnCompletedEvent>(done[0]).agent_reply_clean, clean);
  auto chunks = rec_.Named(kEventReplyChunk);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(std::get<ReplyChunkEvent>(chunks[0]).text, clean);
  const std::string transcript = Transcript();
  EXPECT_THAT(transcript, HasSubstr("user text with a bell\n"));
  EXPECT_THAT(transcript, HasSubstr(clean));
  for (char c : transcript) {
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n' || c == '\t') << "control byte " << int(u) << " in the day file";
  }
}

TEST_F(OwnerTest, StorageFailureAndPanicFailTheTurn) {
  Script broken;
  broken.outcome.response.text = "done";
  broken.outcome.response.session_id = "s";
  broken.before_return = [this] { (void)store_->Close(); };
  invoker_->Push(broken);
  Send("one", "n1");
  auto failed = rec_.WaitFor(kEventTurnFailed);
  // The reply came back: it is kept to be written later, and the chat says it is not saved.
  EXPECT_EQ(std::get<TurnFailedEvent>(failed[0]).error, kReplyNotSavedText);
  EXPECT_TRUE(std::get<TurnFailedEvent>(failed[0]).unsaved);
  EXPECT_TRUE(rec_.Named(kEventTurnCompleted).empty());

  Script panic;
  panic.throw_panic = true;
  invoker_->Push(panic);
  Send("two", "n2", "other");
  failed = rec_.WaitFor(kEventTurnFailed, 2);
  EXPECT_EQ(std::get<TurnFailedEvent>(failed[1]).error, kInternalErrorText);
  for (int i = 0; i < 2000 && !owner_->StreamIdle("main", "other"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(owner_->StreamIdle("main", "other"));
}

TEST_F(OwnerTest, CancelBeforeDuringAndAfterTheReply) {
  struct Case {
    const char* name;
    std::vector<invokers::StreamChunk> chunks;
    bool cancel_after_reply;
    std::string want;
  } cases[] = {
      {"before any text", {}, false, "_(stopped before a reply)_"},
      {"during the reply", {Text("partial <tarnwick:x>secret</tarnwick:x>")}, false, "partial"},
      {"after the reply", {Text("all of it")}, true, "all of it"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Script s;
    s.chunks = c.chunks;
    s.wait_gate = true;
    s.outcome.response.text = "all of it and more";
    s.outcome.response.session_id = "sx";
    invoker_->Push(s);
    SendMessageResult r = Send("go", "nonce" + std::to_string(n), "c" + std::to_string(n));
    invoker_->WaitUntilWaiting();
    if (c.cancel_after_reply) {
      // The cancel lands while the reply is on its way back: the late chunk is ignored.
      ASSERT_THAT(owner_->CancelTurn(r.turn_id), IsOk());
      invoker_->Release();
    } else {
      ASSERT_THAT(owner_->CancelTurn(r.turn_id), IsOk());
    }
    auto canceled = rec_.WaitFor(kEventTurnCanceled, n);
    EXPECT_EQ(std::get<TurnCanceledEvent>(canceled.back()).agent_reply_clean, c.want);
    EXPECT_THAT(owner_->CancelTurn(r.turn_id), IsOk());  // a finished Turn: nothing happens
  }
  EXPECT_THAT(Transcript(), ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(Transcript(), HasSubstr("[canceled:1]"));
  EXPECT_TRUE(rec_.Named(kEventTurnCompleted).empty());
  EXPECT_THAT(owner_->CancelTurn(""), base::testing::ErrorIs(&kErrEmptyTurnID));
}

TEST_F(OwnerTest, QueueTakeBackAndContinuation) {
  Script first;
  first.wait_gate = true;
  first.outcome.response.text = "first reply";
  first.outcome.response.session_id = "s1";
  invoker_->Push(first);
  SendMessageResult r1 = Send("first", "n1");
  invoker_->WaitUntilWaiting();

  SendMessageResult r2 = Send("second", "n2");
  EXPECT_EQ(r2.state, "queued");
  ASSERT_TRUE(r2.stream_state.has_value());
  ASSERT_TRUE(r2.stream_state->queued_message.has_value());
  EXPECT_EQ(r2.stream_state->queued_message->body, "second");
  EXPECT_EQ(r2.stream_state->stream, "in-app-default");

  auto third = owner_->SendMessage("p1", "", "", "third", "n3");
  EXPECT_THAT(third.error(), base::testing::ErrorIs(&kErrQueuedMessageExists));
  EXPECT_THAT(third.error(), base::testing::ErrorText("chat: queued message already exists on main/in-app-default"));

  EXPECT_THAT(owner_->DequeueQueuedMessage("", "", "wrong").error(), base::testing::ErrorIs(&kErrQueuedMessageChanged));
  auto back = owner_->DequeueQueuedMessage("", "", "n2");
  ASSERT_THAT(back.error(), IsOk());
  EXPECT_EQ(back->body, "second");
  EXPECT_FALSE(owner_->GetChatStreamState("", "").queued_message.has_value());

  // Queue again; it runs as soon as the first Turn ends.
  Send("second again", "n4");
  invoker_->Release();
  auto completed = rec_.WaitFor(kEventTurnCompleted, 2);
  auto started = rec_.Named(kEventTurnStarted);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(std::get<TurnStartedEvent>(started[1]).user_message->body, "second again");
  EXPECT_EQ(std::get<TurnStartedEvent>(started[1]).user_message->client_nonce, "n4");
  EXPECT_NE(std::get<TurnStartedEvent>(started[1]).turn_id, r1.turn_id);
  // The idle hook runs after the release is published.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(idle_mu_);
      if (!idle_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(idle_mu_);
  EXPECT_EQ(idle_, std::vector<std::string>{"main/in-app-default"});
}

// A queued message whose continuation cannot start stays until it is taken back.
TEST_F(OwnerTest, QueuedMessageBlockedByAFailedContinuationStaysUntilTakenBack) {
  Script first;
  first.wait_gate = true;
  invoker_->Push(first);
  Send("first", "n1");
  invoker_->WaitUntilWaiting();
  Send("second", "n2");
  runtime_.busy = true;  // the continuation's work admission is refused
  invoker_->Release();
  rec_.WaitFor(kEventTurnCompleted);
  for (int i = 0; i < 2000 && owner_->GetChatStreamState("", "").in_flight; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Give the continuation time to fail; the message is still shown and blocks new ones.
  for (int i = 0; i < 200; ++i) {
    auto st = owner_->GetChatStreamState("", "");
    if (!st.in_flight && st.revision >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto st = owner_->GetChatStreamState("", "");
  ASSERT_TRUE(st.queued_message.has_value());
  EXPECT_THAT(owner_->SendMessage("p1", "", "", "third", "n3").error(),
              base::testing::ErrorIs(&kErrQueuedMessageExists));
  ASSERT_THAT(owner_->DequeueQueuedMessage("", "", "n2").error(), IsOk());
  runtime_.busy = false;
  Send("third", "n3");
  rec_.WaitFor(kEventTurnCompleted, 2);
}

TEST_F(OwnerTest, BadInputIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::string agent, stream, body, nonce;
    std::string want;
  } cases[] = {
      {"empty body", "", "", "", "n", "chat: empty body"},
      {"empty nonce", "", "", "hi", "", "chat: empty client nonce"},
      {"malformed agent", "../x", "", "hi", "n", "chat: invalid agent id \"../x\""},
      {"line feed in stream", "", "a\nb", "hi", "n", "chat: invalid stream \"a\\nb\""},
      {"bracket in stream", "", "a]", "hi", "n", "chat: invalid stream \"a]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = owner_->SendMessage("p1", c.agent, c.stream, c.body, c.nonce);
    EXPECT_THAT(r.error(), base::testing::ErrorText(c.want));
  }
  auto unknown = owner_->SendMessage("p1", "ghost", "", "hi", "n");
  EXPECT_THAT(unknown.error(), base::testing::ErrorHasSubstr("chat: load agent \"ghost\""));
  EXPECT_TRUE(owner_->StreamIdle("ghost", ""));
  EXPECT_TRUE(invoker_->Requests().empty());
  EXPECT_THAT(owner_->DequeueQueuedMessage("", "", "").error(), base::testing::ErrorIs(&kErrEmptyClientNonce));
  EXPECT_THAT(owner_->DequeueQueuedMessage("", "", "x").error(), base::testing::ErrorIs(&kErrNoQueuedMessage));
}

TEST_F(OwnerTest, NotReadyAgentIsReleasedWithAnAuthEvent) {
  runtime_.not_ready = NotReady{
      .invoker = "claude", .provider = "anthropic", .status = "unauthenticated", .reason = "Claude is not signed in"};
  auto r = owner_->SendMessage("p1", "", "", "hi", "n1");
  EXPECT_THAT(r.error(), base::testing::ErrorText("chat: agent not ready: Claude is not signed in"));
  EXPECT_THAT(r.error(), base::testing::ErrorIs(&kErrAgentNotReady));
  auto auth = rec_.Named(kEventAuthError);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(std::get<AuthErrorEvent>(auth[0]).status, "unauthenticated");
  EXPECT_EQ(rec_.Named(kEventStreamStateChanged).size(), 2u);
  EXPECT_TRUE(owner_->StreamIdle("", ""));
}

TEST_F(OwnerTest, StopCancelsTheRunningTurnAndRefusesNewOnes) {
  Script s;
  s.chunks = {Text("working")};
  s.wait_gate = true;
  invoker_->Push(s);
  Send("long job", "n1");
  invoker_->WaitUntilWaiting();
  owner_->Stop();
  auto canceled = rec_.Named(kEventTurnCanceled);
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(std::get<TurnCanceledEvent>(canceled[0]).agent_reply_clean, "working");
  EXPECT_THAT(owner_->SendMessage("p1", "", "", "hi", "n2").error(), base::testing::ErrorIs(&kErrShuttingDown));
  EXPECT_TRUE(sessions_->All().empty());
  owner_->Stop();  // a second Stop does nothing
}

TEST(StreamState, FreshnessRule) {
  ChatStreamState kept{.instance_id = "chat-a", .revision = 40, .observed_at = 5};
  struct Case {
    const char* name;
    ChatStreamState got;
    bool want;
  } cases[] = {
      {"new instance, lower revision", {.instance_id = "chat-b", .revision = 1}, true},
      {"higher revision", {.instance_id = "chat-a", .revision = 41}, true},
      {"lower revision", {.instance_id = "chat-a", .revision = 39, .observed_at = 99}, false},
      {"same revision, later", {.instance_id = "chat-a", .revision = 40, .observed_at = 6}, true},
      {"same revision, earlier", {.instance_id = "chat-a", .revision = 40, .observed_at = 4}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(FresherStreamState(kept, c.got), c.want) << c.name;
}

TEST_F(OwnerTest, UnusedStreamSnapshotAndInputSourceBlock) {
  ChatStreamState s = owner_->GetChatStreamState("", "");
  EXPECT_EQ(s.revision, 0u);
  EXPECT_FALSE(s.in_flight);
  EXPECT_THAT(s.instance_id, ::testing::MatchesRegex("chat-[0-9a-f]{16}"));
  std::string json = *base::json::Marshal(s);
  EXPECT_THAT(
      json,
      ::testing::MatchesRegex(
          R"(\{"profileId":"p1","agentId":"main","stream":"in-app-default","instanceId":"chat-[0-9a-f]{16}","revision":0,"inFlight":false,"observedAt":[0-9]+\})"));
  EXPECT_EQ(
      RenderChatInputSources("Please compare", {{"file", "/h/a.txt", "~/a.txt"}, {"folder", "/data/b", "/data/b"}}),
      "Please compare\n\nInput sources:\n- @~/a.txt\n- @/data/b");
  EXPECT_EQ(RenderChatInputSources("", {{"folder", "/d", "/d"}}), "Input sources:\n- @/d");
  auto id = NewTurnID();
  ASSERT_THAT(id.error(), IsOk());
  EXPECT_THAT(*id, ::testing::MatchesRegex("trn-[0-9a-f]{16}"));
  EXPECT_NE(*id, *NewTurnID());
}

// The queued message's continuation is admitted like a new message: a stream whose last
// Turn filled half the window starts over before the continuation runs, instead of resuming.
TEST_F(OwnerTest, AQueuedMessagesContinuationIsResetCheckedBeforeItRuns) {
  Script first;
  first.wait_gate = true;
  first.outcome.response.text = "first reply";
  first.outcome.response.session_id = "s1";
  first.outcome.response.usage.context_window = 200'000;
  first.outcome.response.usage.last_round_context_tokens = 150'000;
  invoker_->Push(first);
  Send("first", "n1");
  invoker_->WaitUntilWaiting();
  EXPECT_EQ(Send("second", "n2").state, "queued");
  invoker_->Release();
  rec_.WaitFor(kEventTurnCompleted, 2);

  std::vector<std::string> names = rec_.Names();
  auto reset = std::find(names.begin(), names.end(), kEventSessionReset);
  ASSERT_NE(reset, names.end());
  EXPECT_EQ(std::count(names.begin(), names.end(), kEventSessionReset), 1);
  // The reset lands between the two Turns: after the first completed, before the next started.
  EXPECT_EQ(std::count(names.begin(), reset, kEventTurnCompleted), 1);
  EXPECT_EQ(std::count(names.begin(), reset, kEventTurnStarted), 1);
  auto reqs = invoker_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].session_id.empty()) << "the continuation resumed " << reqs[1].session_id;
  EXPECT_THAT(reqs[1].system_prompt, HasSubstr("Helpful."));
  EXPECT_THAT(Transcript(), HasSubstr("[kind:reset]"));
}

// A fresh session's preload is bounded by the window the CLI last reported for the model in
// the Agent's usage records, else by the catalog's listed one; neither known: no ceiling. A
// window of 2 tokens leaves no room for the Signal.
TEST_F(OwnerTest, AFreshSessionsPreloadIsBoundedByTheReportedElseTheListedWindow) {
  OneSignalMemory memory;
  memory.root = dir_.path() + "/agents/main";
  runtime_.preload = &memory;
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  struct Case {
    const char* name;
    int64_t listed;
    int64_t reported;  // 0: no usage row
    bool signal_loaded;
  } cases[] = {
      {"unlisted, never reported: no ceiling", 0, 0, true},
      {"unlisted, reported 2", 0, 2, false},
      {"listed 2, never reported", 2, 0, false},
      {"the reported window wins over the listed one", 2, 1'000'000, true},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    runtime_.model = "claude-m" + std::to_string(n);
    {
      std::lock_guard lock(runtime_.windows_mu);
      runtime_.windows["claude/anthropic/" + runtime_.model] = c.listed;
    }
    if (c.reported > 0) {
      usage::Row row{.provider = "anthropic",
                     .ts = now - 60'000,
                     .role = "agent",
                     .invoker = "claude",
                     .model = runtime_.model,
                     .ctx = c.reported};
      ASSERT_THAT(usage::AppendRow(memory.root + "/usage", "", row), IsOk());
    }
    Send("hi", "n" + std::to_string(n), "w" + std::to_string(n));
    rec_.WaitFor(kEventTurnCompleted, n);
    auto reqs = invoker_->Requests();
    ASSERT_EQ(reqs.size(), n);
    EXPECT_TRUE(reqs.back().session_id.empty());
    EXPECT_EQ(reqs.back().prompt.find("Watered the tomatoes.") != std::string::npos, c.signal_loaded)
        << reqs.back().prompt;
  }

  // A usage folder that cannot be read fails the Turn before the call.
  base::testing::WriteFileOrDie(dir_.path() + "/elsewhere/usage", "not a folder");
  memory.root = dir_.path() + "/elsewhere";
  runtime_.model = "claude-unreadable";
  Send("hi", "n-err", "w-err");
  auto failed = rec_.WaitFor(kEventTurnFailed);
  EXPECT_EQ(std::get<TurnFailedEvent>(failed.back()).error, "Couldn't reply because of an error.");
  EXPECT_THAT(std::get<TurnFailedEvent>(failed.back()).detail, HasSubstr("chat: context window: usage: "));
  EXPECT_EQ(invoker_->Requests().size(), n);
}

// The pipeline is made once per Agent and target: the catalog is asked for the listed window
// when it is built, and a change of effort alone builds a new one that the call then uses.
TEST_F(OwnerTest, ThePipelineIsReusedUntilTheTargetChanges) {
  Send("one", "n1", "a");
  rec_.WaitFor(kEventTurnCompleted, 1);
  Send("two", "n2", "b");
  rec_.WaitFor(kEventTurnCompleted, 2);
  EXPECT_EQ(runtime_.WindowLookups(), 1);
  runtime_.effort = "high";
  Send("three", "n3", "c");
  rec_.WaitFor(kEventTurnCompleted, 3);
  EXPECT_EQ(runtime_.WindowLookups(), 2);
  auto reqs = invoker_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].effort, "");
  EXPECT_EQ(reqs[2].effort, "high");
}

// Without a sessions file or without a CLI for the target there is no live pipeline: the Turn
// fails with a sentence that says where to finish the setup, never an internal text.
TEST_F(OwnerTest, NoLivePipelineFailsTheTurnWithASetUpSentence) {
  struct Case {
    const char* name;
    bool sessions;
    bool invoker;
  } cases[] = {
      {"no sessions file", false, true},
      {"no CLI for the target", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.invoker = c.invoker ? invoker_ : nullptr;
    OwnerOptions o;
    o.profile_id = "p1";
    o.runtime = &runtime_;
    o.sessions = c.sessions ? sessions_.get() : nullptr;
    o.registry = registry_;
    o.drain_timeout = std::chrono::seconds(5);
    std::unique_ptr<Owner> owner = std::move(Owner::New(std::move(o))).release_value();
    Recorder rec;
    base::Registration sub = owner->Subscribe([&](const Event& ev) { rec.Add(ev); });
    ASSERT_THAT(owner->SendMessage("p1", "", "", "hi", "n1").error(), IsOk());
    auto failed = rec.WaitFor(kEventTurnFailed);
    EXPECT_EQ(std::get<TurnFailedEvent>(failed[0]).error,
              "The AI tool is not set up to reply yet. Finish its setup in Settings › AI tools, then send again.");
    EXPECT_EQ(std::get<TurnFailedEvent>(failed[0]).detail, "");
    sub.Reset();
    owner.reset();
  }
  EXPECT_TRUE(invoker_->Requests().empty());
}

TEST_F(OwnerTest, StartStoresWhatTheJournalHoldsOnceAndOnlyWhatHasNoReply) {
  // A Turn that completed: its reply is in the transcript, but the crash came before its
  // journal record was cleared.
  ASSERT_EQ(Send("answered", "n1").state, "accepted");
  auto done = rec_.WaitFor(kEventTurnCompleted);
  std::string answered_turn = std::get<TurnCompletedEvent>(done[0]).turn_id;
  const std::string journal = dir_.path() + "/agents/main/memory/pending-messages.json";
  EXPECT_FALSE(std::filesystem::exists(journal)) << "a stored Turn leaves the journal";
  base::testing::WriteFileOrDie(
      journal,
      R"({"messages":[{"turnId":")" + answered_turn +
          R"(","stream":"in-app-default","body":"answered","clientNonce":"n1","ts":1700000000000},)"
          R"({"stream":"in-app-default","body":"was queued","clientNonce":"n2","ts":1700000001000,"queued":true}]})");
  sub_.Reset();
  owner_.reset();
  MakeOwner();
  owner_->Start();
  std::vector<std::string> shown;
  auto page = owner_->OpenChat({.profile_id = "p1", .limit = 100});
  ASSERT_THAT(page.error(), IsOk());
  for (const TranscriptBubble& b : page->bubbles) shown.push_back(b.role + ": " + b.body);
  EXPECT_THAT(shown, ::testing::ElementsAre("user: was queued", std::string("agent: ") + std::string(kNotAnsweredBody),
                                            "user: answered", "agent: ok"));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(invoker_->Requests().size(), 1u) << "nothing is sent again";

  // A journal that does not decode is set aside without stopping the start.
  base::testing::WriteFileOrDie(journal, "{not json");
  sub_.Reset();
  owner_.reset();
  MakeOwner();
  owner_->Start();
  EXPECT_EQ(Send("after", "n3").state, "accepted");
  rec_.WaitFor(kEventTurnCompleted, 2);
}

// A reply whose transcript entries cannot be written is kept, told to the user as not saved,
// and written at its place in time order: before the next Turn that can write, or at the next
// start from the journal when the process ended first.
TEST_F(OwnerTest, TurnsThatCannotBeWrittenAreKeptAndStoredInTimeOrder) {
  const std::string mem = dir_.path() + "/agents/main/memory";
  auto bubbles = [&] {
    std::vector<std::string> shown;
    auto page = owner_->OpenChat({.profile_id = "p1", .limit = 100});
    EXPECT_THAT(page.error(), IsOk());
    if (page.ok())
      for (const TranscriptBubble& b : page->bubbles) shown.push_back(b.role + ": " + b.body);
    return shown;
  };
  auto restart = [&] {
    sub_.Reset();
    owner_.reset();
    MakeOwner();
    owner_->Start();
  };
  auto expect_not_saved = [&](size_t n) {
    auto failed = rec_.WaitFor(kEventTurnFailed, n);
    const auto& ev = std::get<TurnFailedEvent>(failed.back());
    EXPECT_EQ(ev.error, kReplyNotSavedText);
    EXPECT_TRUE(ev.unsaved);
  };

  // The home cannot be written (neither transcript nor journal, while both still read): one
  // message accepted before and answered during the spell, one sent during it, one after. A
  // folder where the append's intent file goes fails every transcript append; one in the
  // journal's place fails its replacement.
  const std::string journal = mem + "/pending-messages.json";
  auto read_only = [&] {
    if (std::filesystem::exists(journal)) std::filesystem::rename(journal, journal + ".away");
    std::filesystem::create_directories(journal + "/held");
    std::filesystem::remove(mem + "/.transcript-append");
    std::filesystem::create_directory(mem + "/.transcript-append");
  };
  auto writable = [&] {
    std::filesystem::remove_all(journal);
    std::filesystem::remove(mem + "/.transcript-append");
    if (std::filesystem::exists(journal + ".away")) std::filesystem::rename(journal + ".away", journal);
  };
  owner_->Start();
  Script held;
  held.outcome.response.text = "reply one";
  held.wait_gate = true;
  invoker_->Push(held);
  Script three;
  three.outcome.response.text = "reply three";
  three.outcome.response.session_id = "sess-3";  // the next Turn resumes it
  invoker_->Push(three);
  ASSERT_EQ(Send("one", "n1").state, "accepted");
  invoker_->WaitUntilWaiting();
  read_only();
  invoker_->Release();
  expect_not_saved(1);
  // The failed Turn's event comes before its stream is given back: the next message is a new one
  // only once it has been.
  ASSERT_TRUE(base::testing::Eventually([&] { return owner_->StreamIdle("main", ""); }));
  // A new message only memory could hold is refused with a sentence; its text stays with the
  // user, and nothing of it is stored or sent.
  base::Result<SendMessageResult> two = owner_->SendMessage("p1", "", "", "two", "n2");
  EXPECT_THAT(two.error(), base::testing::ErrorHasSubstr(std::string(kMessageNotKeptText)));
  EXPECT_TRUE(owner_->StreamIdle("main", ""));
  writable();
  // The kept reply goes in on its own; the next message's fresh session then starts after a
  // divider, as after any saved reply.
  rec_.WaitFor(kEventTurnCompleted);
  Send("three", "n3");
  rec_.WaitFor(kEventTurnCompleted, 2);
  const std::vector<std::string> in_order = {"user: one", "agent: reply one", ": ", "user: three",
                                             "agent: reply three"};
  EXPECT_EQ(bubbles(), in_order);
  restart();
  EXPECT_EQ(bubbles(), in_order);
  EXPECT_FALSE(std::filesystem::exists(mem + "/pending-messages.json"));

  // Only the transcript refuses (the journal can be written), and the process ends before it
  // can be written again: the next start writes the kept reply, not "not answered".
  Script four;
  four.outcome.response.text = "reply four";
  invoker_->Push(four);
  std::filesystem::remove(mem + "/.transcript-append");
  std::filesystem::create_directory(mem + "/.transcript-append");
  Send("four", "n4");
  expect_not_saved(2);
  sub_.Reset();
  owner_.reset();
  std::filesystem::remove(mem + "/.transcript-append");
  MakeOwner();
  owner_->Start();
  std::vector<std::string> all = in_order;
  all.insert(all.end(), {"user: four", "agent: reply four"});
  EXPECT_EQ(bubbles(), all);
  EXPECT_FALSE(std::filesystem::exists(mem + "/pending-messages.json"));
  EXPECT_EQ(invoker_->Requests().size(), 3u) << "nothing is sent again";
}

// A kept reply is saved by the retry clock once the home takes writes again, with no further
// message; until then a reopened chat shows it with its sentence, and the live chat hears when
// it is saved.
TEST_F(OwnerTest, AKeptReplyIsSavedOnceTheHomeCanBeWrittenAgain) {
  const std::string mem = dir_.path() + "/agents/main/memory";
  auto bubbles = [&] {
    std::vector<std::string> shown;
    auto page = owner_->OpenChat({.profile_id = "p1", .limit = 100});
    EXPECT_THAT(page.error(), IsOk());
    if (page.ok())
      for (const TranscriptBubble& b : page->bubbles) shown.push_back(b.role + ": " + b.body + " | " + b.failure);
    return shown;
  };
  owner_->Start();
  Script held;
  held.outcome.response.text = "the reply";
  held.wait_gate = true;
  invoker_->Push(held);
  ASSERT_EQ(Send("question", "n1").state, "accepted");
  invoker_->WaitUntilWaiting();
  // A folder where the append's intent file goes fails every transcript append.
  std::filesystem::remove(mem + "/.transcript-append");
  std::filesystem::create_directory(mem + "/.transcript-append");
  invoker_->Release();
  auto failed = rec_.WaitFor(kEventTurnFailed);
  const TurnFailedEvent& kept = std::get<TurnFailedEvent>(failed[0]);
  ASSERT_TRUE(kept.unsaved);
  EXPECT_EQ(bubbles(), (std::vector<std::string>{"user: question | ",
                                                 "agent: the reply | " + std::string(kReplyNotSavedText)}));

  std::filesystem::remove(mem + "/.transcript-append");
  auto saved = rec_.WaitFor(kEventTurnCompleted);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(std::get<TurnCompletedEvent>(saved[0]).turn_id, kept.turn_id);
  EXPECT_EQ(std::get<TurnCompletedEvent>(saved[0]).agent_reply_clean, "the reply");
  EXPECT_EQ(bubbles(), (std::vector<std::string>{"user: question | ", "agent: the reply | "}));
  EXPECT_FALSE(std::filesystem::exists(mem + "/pending-messages.json"));
  EXPECT_EQ(invoker_->Requests().size(), 1u);
}

// A message that would wait behind a running Turn while its journal record cannot be written
// is refused and leaves the queue again: only memory would hold it.
TEST_F(OwnerTest, AQueuedMessageWhoseRecordCannotBeWrittenIsRefused) {
  const std::string journal = dir_.path() + "/agents/main/memory/pending-messages.json";
  owner_->Start();
  Script held;
  held.outcome.response.text = "first reply";
  held.wait_gate = true;
  invoker_->Push(held);
  ASSERT_EQ(Send("first", "n1").state, "accepted");
  invoker_->WaitUntilWaiting();
  std::filesystem::rename(journal, journal + ".away");
  std::filesystem::create_directories(journal + "/held");
  base::Result<SendMessageResult> queued = owner_->SendMessage("p1", "", "", "second", "n2");
  EXPECT_THAT(queued.error(), base::testing::ErrorHasSubstr(std::string(kMessageNotKeptText)));
  EXPECT_FALSE(owner_->GetChatStreamState("", "").queued_message.has_value());
  std::filesystem::remove_all(journal);
  std::filesystem::rename(journal + ".away", journal);
  invoker_->Release();
  rec_.WaitFor(kEventTurnCompleted);
  EXPECT_EQ(invoker_->Requests().size(), 1u) << "the refused message ran";
}

// The main Agent's chat on a home folder, opened the way a starting process opens it.
struct ChatOnHome {
  explicit ChatOnHome(const std::string& home) {
    store = std::move(memory::Store::OpenAt(platform::paths::NewProfileRoot(home).value(), "main")).release_value();
    sessions = std::move(sessions::Manager::Open(home + "/state/sessions.json")).release_value();
    runtime.store = store.get();
    runtime.invoker = invoker;
    OwnerOptions o;
    o.profile_id = "p1";
    o.runtime = &runtime;
    o.sessions = sessions.get();
    o.registry = std::move(agents::NewProfileRegistry(home, true)).release_value();
    o.drain_timeout = std::chrono::seconds(5);
    owner = std::move(Owner::New(std::move(o))).release_value();
    owner->Start();
  }
  std::vector<TranscriptBubble> Bubbles() {
    base::Result<RecentTranscript> page = owner->OpenChat({.profile_id = "p1", .limit = 100000});
    EXPECT_THAT(page.error(), IsOk());
    return page.ok() ? page->bubbles : std::vector<TranscriptBubble>{};
  }

  std::unique_ptr<memory::Store> store;
  std::unique_ptr<sessions::Manager> sessions;
  std::shared_ptr<ScriptedInvoker> invoker = std::make_shared<ScriptedInvoker>();
  FakeRuntime runtime;
  std::unique_ptr<Owner> owner;  // last: it goes first
};

// The process the crash tests kill: it sends chat messages on the home it is given and prints
// "ack NONCE" for each one SendMessage acknowledged. Skipped unless a crash test started it.
TEST(OwnerCrashChild, SendsUntilKilled) {
  const char* home = std::getenv("TW_OWNER_CRASH_HOME");
  const char* mode = std::getenv("TW_OWNER_CRASH_MODE");
  if (home == nullptr || mode == nullptr) GTEST_SKIP() << "started by OwnerCrashTest only";
  ChatOnHome chat(home);
  auto send = [&](const std::string& body, const std::string& nonce) {
    base::Result<SendMessageResult> r = chat.owner->SendMessage("p1", "", "", body, nonce);
    if (r.ok()) {
      std::printf("ack %s %s\n", nonce.c_str(), r->state.c_str());
      std::fflush(stdout);
    }
    return r.ok();
  };
  if (std::string_view(mode) == "full") {
    // The reply comes back while no file can grow (a full disk), and room comes back after.
    Recorder rec;
    base::Registration sub = chat.owner->Subscribe([&](const Event& ev) { rec.Add(ev); });
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit room{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &room), 0);
    rlimit full = room;
    full.rlim_cur = 0;
    Script s;
    s.outcome.response.text = "the kept reply";
    s.wait_gate = true;
    chat.invoker->Push(s);
    ASSERT_TRUE(send("first message", "n1"));
    chat.invoker->WaitUntilWaiting();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    chat.invoker->Release();
    ASSERT_TRUE(std::get<TurnFailedEvent>(rec.WaitFor(kEventTurnFailed)[0]).unsaved);
    if (!send("second message", "n2")) std::printf("refused n2\n");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &room), 0);
    rec.WaitFor(kEventTurnCompleted);
    std::printf("saved\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (std::string_view(mode) == "hold") {
    // One Turn streams and never ends; one message waits behind it.
    Script s;
    s.chunks = {Text("Half a rep", true)};
    s.wait_gate = true;
    chat.invoker->Push(s);
    ASSERT_TRUE(send("first message", "n1"));
    chat.invoker->WaitUntilWaiting();
    ASSERT_TRUE(send("second message", "n2"));
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  // Replies come at once; each message goes as soon as the queue takes it. The mode names the
  // run, so that the messages of every run differ.
  for (int i = 0;; ++i) {
    std::string nonce = std::string(mode) + "-" + std::to_string(i);
    while (!send("message " + nonce, nonce)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class OwnerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Put("main", "SOUL.md", "# Main\n\nHelpful.\n");
    dir_.Put("main", "AGENTS.md", "# Rules\n\nBe brief.\n");
    dir_.Put("main", "agent.json", R"({"name":"Main"})");
  }
  std::unique_ptr<base::process::Child> StartChild(std::string_view mode) {
    base::process::Command cmd;
    cmd.path = std::filesystem::read_symlink("/proc/self/exe").string();
    cmd.args = {"--gtest_filter=OwnerCrashChild.SendsUntilKilled"};
    cmd.env = base::process::CurrentEnviron();
    cmd.env.push_back("TW_OWNER_CRASH_HOME=" + dir_.path());
    cmd.env.push_back("TW_OWNER_CRASH_MODE=" + std::string(mode));
    cmd.stdout_mode = base::process::Stdio::Capture(1 << 20);
    cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
    auto child = base::process::Start(std::move(cmd));
    EXPECT_THAT(child.error(), IsOk());
    return child.ok() ? std::move(*child) : nullptr;
  }
  // Waits until the child printed `text`.
  static bool WaitForOutput(base::process::Child& child, std::string_view text) {
    for (int i = 0; i < 2000; ++i) {
      if (child.CapturedStdout().data.find(text) != std::string::npos) return true;
      if (child.TryWait()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The nonces the child printed as acknowledged.
  static std::vector<std::string> Acknowledged(const std::string& out) {
    std::vector<std::string> nonces;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // A line cut short by the kill has no state after the nonce.
      if (!line.starts_with("ack ")) continue;
      size_t space = line.find(' ', 4);
      if (space == std::string::npos || space + 1 >= line.size()) continue;
      nonces.push_back(line.substr(4, space - 4));
    }
    return nonces;
  }

  // In memory: a child is killed a hundred times amid synced writes, and a SIGKILL leaves the
  // page cache whole either way.
  agents::testing::ProfileDir dir_{base::testing::InMemory{}};
};

TEST_F(OwnerCrashTest, AStreamingAndAQueuedMessageSurviveAKillUnanswered) {
  std::unique_ptr<base::process::Child> child = StartChild("hold");
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForOutput(*child, "ready\n")) << child->CapturedStderr().data;
  EXPECT_THAT(child->CapturedStdout().data, HasSubstr("ack n1 accepted\nack n2 queued\nready\n"));
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_EQ(child->Wait().String(), "signal: killed");

  ChatOnHome chat(dir_.path());
  std::vector<std::string> shown;
  for (const TranscriptBubble& b : chat.Bubbles()) shown.push_back(b.role + ": " + b.body);
  EXPECT_THAT(shown,
              ::testing::ElementsAre("user: first message", std::string("agent: ") + std::string(kNotAnsweredBody),
                                     "user: second message", std::string("agent: ") + std::string(kNotAnsweredBody)));
  EXPECT_TRUE(chat.invoker->Requests().empty()) << "a message was sent again";
  EXPECT_TRUE(chat.owner->StreamIdle("main", "")) << "the queued message came back into the queue";

  // A second start finds nothing left to store.
  chat.owner.reset();
  ChatOnHome again(dir_.path());
  EXPECT_EQ(again.Bubbles().size(), 4u);
}

// A full disk (no file may grow) while the reply comes back: the reply is kept, a new message
// is refused rather than acknowledged, and once room is back the kept reply is saved on its
// own, so a kill -9 then loses nothing and adds nothing.
TEST_F(OwnerCrashTest, AReplyKeptOnAFullDiskIsSavedWhenRoomComesBackAndSurvivesAKill) {
  std::unique_ptr<base::process::Child> child = StartChild("full");
  ASSERT_TRUE(child);
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return child->CapturedStdout().data.find("saved\n") != std::string::npos || child->TryWait(); },
      std::chrono::seconds(60)));
  EXPECT_THAT(child->CapturedStdout().data, HasSubstr("ack n1 accepted\nrefused n2\nsaved\n"))
      << child->CapturedStderr().data;
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->Wait();

  ChatOnHome chat(dir_.path());
  std::vector<std::string> shown;
  for (const TranscriptBubble& b : chat.Bubbles()) shown.push_back(b.role + ": " + b.body);
  EXPECT_THAT(shown, ::testing::ElementsAre("user: first message", "agent: the kept reply"));
  EXPECT_TRUE(chat.invoker->Requests().empty()) << "a message was sent again";
}

TEST_F(OwnerCrashTest, EveryAcknowledgedMessageSurvivesKillsAtRandomMoments) {
  std::mt19937 random(44);
  // A kill lands after a random number of acknowledged messages and then a random instant, so
  // the kills fall between and inside writes however fast the child runs on a busy machine.
  std::uniform_int_distribution<int> acks_before(1, 2);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  std::set<std::string> acknowledged;
  for (int kill = 0; kill < 100; ++kill) {
    SCOPED_TRACE(kill);
    std::unique_ptr<base::process::Child> child = StartChild("run" + std::to_string(kill));
    ASSERT_TRUE(child);
    const size_t wanted = static_cast<size_t>(acks_before(random));
    ASSERT_TRUE(base::testing::Eventually([&] { return Acknowledged(child->CapturedStdout().data).size() >= wanted; },
                                          std::chrono::seconds(60)))
        << child->CapturedStderr().data;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    (void)child->Wait();
    for (std::string& nonce : Acknowledged(child->CapturedStdout().data)) acknowledged.insert(std::move(nonce));
  }
  ASSERT_GT(acknowledged.size(), 100u);
  ChatOnHome chat(dir_.path());
  std::set<std::string> bodies;
  for (const TranscriptBubble& b : chat.Bubbles())
    if (b.role == "user") bodies.insert(b.body);
  for (const std::string& nonce : acknowledged)
    EXPECT_TRUE(bodies.contains("message " + nonce)) << nonce << " was acknowledged but is gone";
  EXPECT_TRUE(chat.invoker->Requests().empty()) << "a message was sent again";
}

}  // namespace
}  // namespace domain::conversation
