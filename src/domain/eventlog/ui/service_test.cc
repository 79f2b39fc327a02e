// The event log's UI service on the window host with the headless framework: the page's calls,
// the live "eventlog:appended" events, and appends that never wait for a window.

#include "domain/eventlog/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/sync.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/ui/binding.h"
#include "platform/activityfiles/activity.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/headless.h"
#include "platform/webapp/host/host.h"

namespace domain::eventlog::ui {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace httpmsg = platform::httpmsg;
using base::json::Value;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kNow = 1740916800000;  // 2025-03-02T12:00:00Z

// Knows a single profile, "default", rooted at the home it is given. Another id gets an error that
// the saved-flow test compares word for word, as with "gone".
class Profiles final : public ProfileSelection {
 public:
  explicit Profiles(std::string home) : home_(std::move(home)) {}
  base::Result<ProfileScope> Resolve(std::string_view id) override {
    if (id == "default") return ProfileScope{"default", home_};
    return base::Errorf("profiles: Profile not found: {}", id);
  }
  base::Result<ProfileScope> Selected() override { return ProfileScope{"default", home_}; }

 private:
  std::string home_;
};

Value JSON(std::string_view text) { return MUST(base::json::Parse(text)); }

// These ids match the taskId and runId that the page calls send, and the profile is the one
// Selected() returns, so events appended with this context can be found as part of task run
// "run-1".
Context RunContext() {
  Context c;
  c.profile_id = "default";
  c.agent_id = "main";
  c.task_id = "tsk-1";
  c.task_run_id = "run-1";
  return c;
}

class EventLogServiceTest : public ::testing::Test {
 protected:
  // home_ is declared first because the environment variable, the profiles and the log all take
  // their paths from it. The log's clock is fixed at kNow, so the expected JSON can contain exact
  // timestamps.
  EventLogServiceTest()
      : env_("TARNWICK_HOME", home_.path().c_str()),
        profiles_(home_.path()),
        log_(MUST(Log::Open(home_.Join("logs/events"), {WithClock([] { return kNow; })}))),
        service_(log_.get(), &profiles_, dispatcher_.Emitter()) {}

  // Runs the host on its own thread and returns once the window exists and the service has
  // answered a call. Tests must call it before main(), Call or CallError, which all go through
  // host_.
  void StartHost() {
    host::HostOptions options;
    options.services.push_back(EventLogBinding().For(service_));
    options.dispatcher = &dispatcher_;
    options.frontend = std::make_shared<platform::webapp::assets::MemoryTree>(
        std::map<std::string, std::string>{{"index.html", "<!doctype html><title>t</title>"}});
    options.version = "0.5.1";
    options.new_application = [](gui::AppOptions ao) { return gui::NewHeadlessApplication(std::move(ao)); };
    host_ = MUST(host::Host::New(std::move(options)));
    loop_ = std::thread([this] { EXPECT_THAT(host_->Run(), IsOk()); });
    // Waits about five seconds at most, 2500 rounds of 2 ms, for the window to open, so a host
    // that never opens one fails the test instead of hanging it.
    for (int i = 0; i < 2500 && main() == nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(main(), nullptr);
    // The window opens while the services start, and the service forwards the log's appends
    // from its start on; a page's call is answered once the services have started.
    EXPECT_EQ(CallError("GetEventForTurn", R"({"eventId":""})"), "eventlog: empty event id");
  }
  // Quit lets Run return so that the join can finish. The join has to come before the members are
  // destroyed, because destroying a std::thread that is still joinable terminates the process.
  // Tests that never started a host skip both steps.
  ~EventLogServiceTest() override {
    if (host_) {
      host_->app().Quit();
      loop_.join();
    }
  }

  // The lookup happens inside Invoke and w is read straight after it, so this relies on Invoke
  // returning only when the lambda has run. StartHost takes a null result to mean that the window
  // is not open yet.
  gui::HeadlessWindow* main() {
    gui::Window* w = nullptr;
    (void)host_->app().Invoke([&] { w = host_->app().FindWindow("main"); });
    return gui::AsHeadless(w);
  }
  // A call from the main window's page; the reply body parsed, or the error message.
  std::pair<int, Value> Call(const std::string& method, const std::string& request) {
    httpmsg::Request req;
    req.method = "POST";
    req.path = "/tarnwick/runtime";
    req.headers.Set("Content-Type", "application/json");
    // The request text is spliced in as the only element of "args", so it must be a complete JSON
    // value: {"eventId":""} becomes "args":[{"eventId":""}].
    req.body = R"({"object":0,"method":0,"args":{"callId":"c1","name":"eventlog.EventLogService.)" + method +
               R"(","args":[)" + request + "]}}";
    httpmsg::Response resp = main()->Fetch(req);
    return {resp.status, JSON(resp.body)};
  }
  // A failed call is expected as status 500 with a "message" field. A body without that field
  // gives an empty string, so the caller's comparison fails in the normal way.
  std::string CallError(const std::string& method, const std::string& request) {
    auto [status, body] = Call(method, request);
    EXPECT_EQ(status, 500) << MUST(base::json::Marshal(body));
    return body.Find("message") ? body.Find("message")->as_string() : "";
  }

  // Returns the event as the log recorded it. Its id is made by the log, and tests need it to
  // build the expected JSON and later lookups.
  eventlog::Event Append(std::string_view kind, std::string_view data, Context ctx) {
    Appended a = log_->Append(kind, JSON(data), ctx);
    EXPECT_THAT(a.err, IsOk());
    return a.event;
  }

  // Members are destroyed in reverse order, so the host goes before the service it runs, and the
  // service before the dispatcher and the log it was given pointers or an emitter for. Keep that
  // order when adding fields.
  base::testing::TempDir home_;
  base::testing::ScopedEnv env_;
  Profiles profiles_;
  std::unique_ptr<Log> log_;
  // Joins the two sides: the service emits into it, and StartHost hands the same object to the
  // host, which carries the events to the window.
  platform::webapp::events::HostEventDispatcher dispatcher_;
  EventLogService service_;
  std::unique_ptr<host::Host> host_;
  std::thread loop_;
};

// The payload and the trace and parent ids are set on purpose, so that the exact match below shows
// that none of them is part of the live event.
TEST_F(EventLogServiceTest, EveryAppendReachesThePageAsIdsOnly) {
  StartHost();
  Context ctx = RunContext();
  ctx.trace_id = "tr-1";
  ctx.parent_id = "ev-parent";
  eventlog::Event run = Append("task_run.started", R"({"task_id":"tsk-1","prompt":"secret prompt"})", ctx);
  // This context has no profile or task ids, and the expected event leaves those keys out instead
  // of sending them empty.
  Context assistant;
  assistant.agent_id = "assistant";
  assistant.turn_id = "trn-a";
  eventlog::Event turn = Append("turn.started", "{}", assistant);
  // Events reach the window asynchronously, so both must have arrived before the list is compared.
  ASSERT_TRUE(main()->WaitForEvents(2, 5000));
  EXPECT_THAT(
      main()->Events(),
      ElementsAre(R"({"name":"eventlog:appended","data":{"profileId":"default","eventId":")" + run.id +
                      R"(","ts":1740916800000,"kind":"task_run.started","agentId":"main","taskId":"tsk-1",)"
                      R"("taskRunId":"run-1"}})",
                  R"({"name":"eventlog:appended","data":{"eventId":")" + turn.id +
                      R"(","ts":1740916800000,"kind":"turn.started","agentId":"assistant","turnId":"trn-a"}})"));

  // The same event read back keeps its trace id and data, but no parent.
  auto [status, got] = Call("GetEventForTurn", R"({"eventId":")" + run.id + R"("})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(MUST(base::json::Marshal(got)),
            R"({"profileId":"default","ts":1740916800000,"id":")" + run.id +
                R"(","kind":"task_run.started","agentId":"main","taskId":"tsk-1","taskRunId":"run-1",)"
                R"("traceId":"tr-1","data":{"task_id":"tsk-1","prompt":"secret prompt"}})");
  // The spaces around the task id are deliberate: the lookup still has to match "tsk-1".
  auto [run_status, by_run] =
      Call("GetEventForTaskRun", R"({"eventId":")" + run.id + R"(","taskId":" tsk-1 ","runId":"run-1"})");
  EXPECT_EQ(run_status, 200);
  EXPECT_EQ(by_run.Find("id")->as_string(), run.id);
  // The assistant's event carries no Profile: an empty profileId finds it, the selected one
  // (used for task runs) does not.
  EXPECT_EQ(Call("GetEventForTurn", R"({"eventId":")" + turn.id + R"(","turnId":"trn-a"})").first, 200);

  struct Case {
    std::string method, request, error;
  };
  // The second case uses an event that exists but belongs to no task run. It gets the same answer
  // as an unknown id, so a caller can't tell the two apart.
  const Case cases[] = {
      {"GetEventForTaskRun", R"({"eventId":"ev-unknown","taskId":"tsk-1","runId":"run-1"})",
       "eventlog: event not found"},
      {"GetEventForTaskRun", R"({"eventId":")" + turn.id + R"(","taskId":"tsk-1","runId":"run-1"})",
       "eventlog: event not found"},
      {"GetEventForTurn", R"({"eventId":""})", "eventlog: empty event id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(CallError(c.method, c.request), c.error);
  }
}

TEST_F(EventLogServiceTest, LiveAndSavedFlowsOfATaskRun) {
  StartHost();
  // Left without its closing brace so that each call can add either "}" alone or further fields
  // such as aroundTs first.
  const std::string run = R"({"taskId":"tsk-1","runId":"run-1","agentId":"main")";
  // Not running in this process: no rows, no error.
  EXPECT_EQ(Call("GetTaskRunFlow", run + "}").second, Value());

  Context ctx = RunContext();
  Append("task_run.started", "{}", ctx);
  eventlog::Event req =
      Append("invoker.request", R"({"role":"agent","invoker":"claude","model":"opus","prompt":"p"})", ctx);
  Context child = ctx;
  child.parent_id = req.id;
  // Four events are appended but one row is expected. The first message is nothing but a memo tag
  // and leaves no row, while the second keeps "Working" once its tag and the space before it are
  // removed.
  Append("agent.message", R"({"text":"<tarnwick:memo>only backstage</tarnwick:memo>"})", child);
  Append("agent.message", R"({"text":"Working <tarnwick:memo>x</tarnwick:memo>"})", child);
  auto [status, live] = Call("GetTaskRunFlow", R"({"taskId":" tsk-1","runId":"run-1 "})");
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(live.is_array()) << MUST(base::json::Marshal(live));
  ASSERT_EQ(live.as_array().size(), 1u);
  EXPECT_EQ(live.as_array()[0].Find("kind")->as_string(), "message");
  EXPECT_EQ(live.as_array()[0].Find("text")->as_string(), "Working");

  // The saved record of the finished run, with stored escapes in its tool preview.
  int64_t done = kNow - 3600000;
  platform::activityfiles::ActivityRecord<FlowStep> record;
  record.ts = done;
  record.task_id = "tsk-1";
  record.task_run_id = "run-1";
  // In the raw string each escape is six literal characters, with hex digits in both cases, and
  // the page must receive "echo <b> &". The message holds only a tag, so one of the two stored
  // steps is returned.
  record.flow = {{.kind = "tool", .label = "Bash", .summary = R"(echo \u003cb\u003E \u0026)"},
                 {.kind = "message", .label = "message", .text = "<tarnwick:m/>"}};
  // Written straight into the folder of agent "main" under the profile's home, which is where the
  // service looks when the request names that agent.
  ASSERT_THAT(platform::activityfiles::AppendActivity(home_.Join("agents/main/activity"), record), IsOk());

  auto saved = Call("GetSavedTaskRunFlow", run + R"(,"aroundTs":)" + std::to_string(done) + "}").second;
  ASSERT_TRUE(saved.is_array()) << MUST(base::json::Marshal(saved));
  ASSERT_EQ(saved.as_array().size(), 1u);
  EXPECT_EQ(saved.as_array()[0].Find("summary")->as_string(), "echo <b> &");
  // Without a time, or more than a day away, the record is not found.
  EXPECT_EQ(Call("GetSavedTaskRunFlow", run + "}").second, Value());
  // A day is 86400000 ms, so this time lies one millisecond outside the range.
  EXPECT_EQ(Call("GetSavedTaskRunFlow", run + R"(,"aroundTs":)" + std::to_string(done + 86400001) + "}").second,
            Value());

  // The agent id names a folder under the home, so ".." is refused with an error instead of being
  // treated as a run without a record.
  EXPECT_EQ(CallError("GetSavedTaskRunFlow", R"({"agentId":"..","taskId":"tsk-1","runId":"run-1","aroundTs":1})"),
            R"(paths: invalid agent id "..")");
  EXPECT_EQ(CallError("GetSavedTaskRunFlow", R"({"profileId":"gone","agentId":"main","taskId":"t","runId":"r"})"),
            "profiles: Profile not found: gone");
}

TEST_F(EventLogServiceTest, WithoutResolverOnlyTheHomeHasSavedActivity) {
  // Built with no log, no profiles and no emitter. Saved activity then works for an empty profile
  // id and for "default", but not for "work".
  EventLogService bare(nullptr, nullptr, {});
  TaskRunLookupRequest req{.agent_id = "main", .task_id = "t", .run_id = "r", .around_ts = kNow};
  EXPECT_THAT(bare.GetSavedTaskRunFlow(req), IsOk());
  req.profile_id = "default";
  EXPECT_THAT(bare.GetSavedTaskRunFlow(req), IsOk());
  req.profile_id = "work";
  EXPECT_THAT(bare.GetSavedTaskRunFlow(req).error(),
              ErrorText("eventlog: Profile resolver required for saved Activity"));
  // Without a log a live flow is simply absent, while an event lookup is an error.
  EXPECT_EQ(*bare.GetTaskRunFlow(req), std::nullopt);
  EXPECT_THAT(bare.GetEventForTurn({.event_id = "ev-1"}).error(), ErrorText("eventlog: not configured"));
}

TEST_F(EventLogServiceTest, StartingTwiceKeepsOneSubscription) {
  std::vector<std::string> seen;
  // The emitter only records names, and seen is read right after Append without waiting, so the
  // test relies on the emitter being called before Append returns.
  EventLogService service(
      log_.get(), &profiles_,
      platform::webapp::runtime::Emitter([&](platform::webapp::runtime::Event e) { seen.push_back(e.name); }));
  ASSERT_THAT(service.ServiceShutdown(), IsOk());  // nothing to end yet
  ASSERT_THAT(service.ServiceStartup(base::Context::Background()), IsOk());
  // A second subscription would show up as two names for the single append that follows.
  ASSERT_THAT(service.ServiceStartup(base::Context::Background()), IsOk());
  Append("turn.started", "{}", RunContext());
  EXPECT_THAT(seen, ElementsAre("eventlog:appended"));
  ASSERT_THAT(service.ServiceShutdown(), IsOk());
  Append("turn.started", "{}", RunContext());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EventLogServiceTest, AppendsDoNotWaitForAWindowThatTakesNoEvents) {
  StartHost();
  // The GUI thread is held, so the window takes no event until it is released.
  base::Notification release;
  // Post returns at once, where Invoke would leave this thread waiting on a notification that it
  // has to send itself.
  host_->app().Post([&] { release.Wait(); });
  constexpr int kEvents = 200;
  // The appends run on another thread so that a blocked one shows up as a timeout here.
  auto appends = std::async(std::launch::async, [&] {
    for (int i = 0; i < kEvents; ++i) Append("agent.message", R"({"text":"x"})", RunContext());
  });
  bool finished = appends.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // This must not return early: the future's destructor waits for the appends, which could never
  // finish if they were blocked on a window that is still held.
  EXPECT_TRUE(finished) << "an append waited for the window";
  release.Notify();
  appends.wait();
  // Events appended while the window was held must still be delivered, all 200 of them.
  EXPECT_TRUE(main()->WaitForEvents(kEvents, 10000));
}

}  // namespace
}  // namespace domain::eventlog::ui
