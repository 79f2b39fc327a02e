// The Tasks UI service over a real Tasks Owner: events out of the Owner's change notices,
// page bounds, calls from a remote browser, and what "Open folder" will and will not open.

#include "domain/tasks/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/testing/matchers.h"
#include "domain/tasks/test_world.h"
#include "platform/callorigin/callorigin.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::tasks::ui {
namespace {

namespace tt = tasks::testing;
namespace rt = platform::webapp::runtime;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the composition root with a single Profile, "p1". An empty ID and an unknown one
// get different error texts, and the paging test matches the empty-ID text word for word, so a
// change here shows up there.
class Owners final : public TaskOwners {
 public:
  explicit Owners(tt::TaskWorld& w) : w_(w) {}
  base::Result<TaskScope> ResolveTasks(const std::string& profile_id) override {
    if (profile_id.empty()) return base::Error::New("desktop: explicit Profile ID is required");
    if (profile_id != "p1") return base::Error::New("profiles: Profile not found");
    TaskScope s;
    s.profile_id = "p1";
    // The aliasing constructor over an empty shared_ptr gives a pointer that owns nothing: w_
    // keeps the Owner, and dropping the scope does not delete it. Its use count is zero, so a
    // weak_ptr made from it reports expired even while the Owner lives. The pointer is read from
    // w_ on each call rather than kept from construction.
    s.owner = std::shared_ptr<Owner>(std::shared_ptr<Owner>(), w_.owner.get());
    s.registry = w_.registry;
    s.input_sources = std::shared_ptr<InputSourceResolver>(std::shared_ptr<InputSourceResolver>(), &w_.input_sources);
    // agent_directory stays unset, so these tests run with no Agent Groups.
    return s;
  }

 private:
  tt::TaskWorld& w_;
};

// Runs a started service over the test world and records its two outward effects: emitted events
// as "name payload" strings, and the URLs it asked the desktop to open.
class TasksServiceTest : public ::testing::Test {
 protected:
  TasksServiceTest() {
    w_.Make();
    // The null file manager is why the expected chat payloads below carry null items and links in
    // referencedFiles.
    service_ =
        std::make_unique<TasksService>(&owners_, nullptr, rt::Emitter([this](rt::Event e) {
          // Owner notices may arrive on another thread, so the list is filled and emptied under
          // the same mutex.
          std::lock_guard lock(mu_);
          events_.push_back(e.name + " " + e.data);
        }),
                                       TasksServiceOptions{.open = [this](const std::string& url) -> base::Error {
                                         // Recording the URL and returning an empty error lets the
                                         // success path run to its end without starting a desktop
                                         // program.
                                         opened_.push_back(url);
                                         return {};
                                       }});
    EXPECT_THAT(service_->ServiceStartup(base::Context::Background()), IsOk());
  }
  // A context that counts as a call from the native window, which the host interactions require.
  static base::Context Native() { return rt::WithWindow(base::Context::Background(), {1, "main"}); }
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    // Taking the events also clears them, so each check sees only what happened since the previous
    // one.
    return std::exchange(events_, {});
  }
  // Writes a finished run straight to the store, without starting anything through the Owner. The
  // returned copy lets a test change fields and save again under the same ID.
  RunRecord SaveRun(const Task& t, std::string id, int64_t created = 0) {
    RunRecord r;
    r.profile_id = "p1";
    r.id = std::move(id);
    r.task_id = t.id;
    r.task_name = t.name;
    r.agent_id = t.agent_id;
    r.status = std::string(kRunSucceeded);
    r.origin = {std::string(kOriginOnDemand), 1, "manual"};
    // Zero means "now", so a test that needs a fixed order or a time range must pass a nonzero
    // time.
    r.created_at = created != 0 ? created : w_.Now();
    EXPECT_THAT(w_.store->SaveRunRecord(r), IsOk());
    return r;
  }

  // The order of these members matters: owners_ holds a reference to w_, and service_ comes last
  // so that it is destroyed first, while the mutex and lists its callbacks touch still exist.
  tt::TaskWorld w_;
  Owners owners_{w_};
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> opened_;
  std::unique_ptr<TasksService> service_;
};

// Follows one subscription through its life: none before a call names the Profile, one however
// many calls follow, none after shutdown.
TEST_F(TasksServiceTest, ChangesBecomeEventsOnceTheProfileIsNamed) {
  Task before = MUST(w_.owner->Create(w_.NewDraft("Unseen")));
  EXPECT_THAT(TakeEvents(), IsEmpty());  // no call has named the Profile yet
  // The call that first names the Profile also reports its own change, so the service has to
  // subscribe before it forwards the creation to the Owner.
  TaskMutationResponse made =
      MUST(service_->CreateTask({.profile_id = "p1", .name = "Daily", .agent_id = "main", .prompt = "Summarise"}));
  MUST(service_->CreateTaskGroup({.profile_id = "p1", .name = "Reports"}));
  // A group change has no Task, yet taskId is still written as an empty string, while the empty
  // runId is left out.
  EXPECT_THAT(TakeEvents(), ElementsAre("tasks:changed {\"profileId\":\"p1\",\"taskId\":\"" + made.task.id + "\"}",
                                        "tasks:changed {\"profileId\":\"p1\",\"taskId\":\"\"}"));
  MUST(service_->ListTasks({.profile_id = "p1"}));
  EXPECT_EQ(service_->SubscriptionCount(), 1u);

  // A first read of a finished run: taskId and runId, no chat notice (the change has no record).
  SaveRun(before, "run_one");
  // Clears anything left from the setup, so that the next check sees only what marking the run
  // read produced.
  TakeEvents();
  ASSERT_THAT(service_->MarkTaskRunRead({.profile_id = "p1", .task_id = before.id, .run_id = "run_one"}), IsOk());
  EXPECT_THAT(TakeEvents(), ElementsAre("tasks:changed {\"profileId\":\"p1\",\"taskId\":\"" + before.id +
                                        "\",\"runId\":\"run_one\"}"));

  ASSERT_THAT(service_->ServiceShutdown(), IsOk());
  EXPECT_EQ(service_->SubscriptionCount(), 0u);
  // The Owner still accepts changes after shutdown; only the forwarding has ended.
  MUST(w_.owner->Create(w_.NewDraft("After")));
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

// Calls HandleTaskChange directly, so no Profile is resolved and no subscription is involved.
TEST_F(TasksServiceTest, APostedNoticeFollowsItsChange) {
  RunRecord r;
  r.profile_id = "p1";
  r.id = "run_1";
  r.task_id = "task_1";
  r.task_name = "Daily";
  r.agent_id = "main";
  r.status = "succeeded";
  r.final_response = "Done: see the notes.";
  // The last fallback for "ts". The cases step through the chain: posted time 10 wins over
  // completion 20, then 20 is used when the posted time is 0, then 30 when both are 0.
  r.updated_at = 30;
  struct Case {
    std::string name;
    ChatNotification notice;
    int64_t completed_at;
    std::string profile;
    std::string want;  // empty: only "tasks:changed"
  };
  // A "marker" goes out as kind "task-run" without a body; a "task-reply" keeps its kind and
  // carries the final response. A blank stream becomes "in-app-default". A notice that is still
  // pending, or of an unknown kind, sends no chat event.
  const std::vector<Case> cases = {
      {"marker",
       {"marker", "posted", "in-app-default", 10},
       20,
       "p1",
       R"({"profileId":"p1","agentId":"main","stream":"in-app-default","kind":"task-run","taskId":"task_1","taskRunId":"run_1","taskName":"Daily","status":"succeeded","active":true,"ts":10,"referencedFiles":{"items":null,"links":null,"omittedCount":0,"referenceLimit":0}})"},
      {"reply on a blank stream, no posted time",
       {"task-reply", "posted", "  ", 0},
       20,
       "p1",
       R"({"profileId":"p1","agentId":"main","stream":"in-app-default","kind":"task-reply","taskId":"task_1","taskRunId":"run_1","taskName":"Daily","status":"succeeded","active":true,"body":"Done: see the notes.","ts":20,"referencedFiles":{"items":null,"links":null,"omittedCount":0,"referenceLimit":0}})"},
      {"no times, no Profile in the record",
       {"marker", "posted", "side", 0},
       0,
       "",
       R"({"agentId":"main","stream":"side","kind":"task-run","taskId":"task_1","taskRunId":"run_1","taskName":"Daily","status":"succeeded","active":true,"ts":30,"referencedFiles":{"items":null,"links":null,"omittedCount":0,"referenceLimit":0}})"},
      {"pending", {"marker", "pending", "", 0}, 0, "p1", ""},
      {"unknown kind", {"banner", "posted", "", 5}, 0, "p1", ""},
  };
  for (const Case& c : cases) {
    RunRecord rec = r;
    rec.chat_notification = c.notice;
    rec.completed_at = c.completed_at;
    rec.profile_id = c.profile;
    // The change names "p1" itself, so "tasks:changed" has a profileId even in the case whose
    // record has none; the chat event takes its Profile from the record and omits the key there.
    service_->HandleTaskChange(Change{"p1", "task_1", "run_1", rec});
    std::vector<std::string> want = {R"(tasks:changed {"profileId":"p1","taskId":"task_1","runId":"run_1"})"};
    // The lists are compared in order, so the chat notice must come after the change event.
    if (!c.want.empty()) want.push_back("chat:task-run-notification " + c.want);
    EXPECT_EQ(TakeEvents(), want) << c.name;
  }
}

TEST_F(TasksServiceTest, RunPagesAreBoundedBeforeTheProfileIsResolved) {
  Task t = MUST(w_.owner->Create(w_.NewDraft("Daily")));
  // 105 runs are more than the largest page of 100, so page size and total cannot be confused.
  // Creation times rise with the index, which makes run_104 the newest.
  for (int i = 0; i < 105; ++i) SaveRun(t, fmt::format("run_{:03d}", i), 1000 + i);
  // A page the Tasks page cannot have asked for is the caller's mistake, answered 400.
  for (ListTaskRunsRequest bad : {ListTaskRunsRequest{.profile_id = "gone", .offset = -1},
                                  ListTaskRunsRequest{.profile_id = "p1", .limit = -1}}) {
    // The first bad request names a Profile that does not exist. Getting the page error and not
    // "Profile not found" proves that the bounds are checked first.
    base::Error err = service_->ListTaskRuns(bad).error();
    EXPECT_THAT(err, ErrorText("tasks: invalid task run page"));
    EXPECT_TRUE(base::Is(err, platform::webapp::runtime::kErrInvalidArguments)) << err.Message();
  }
  EXPECT_THAT(service_->ListTaskRuns({.profile_id = ""}).error(),
              ErrorText("desktop: explicit Profile ID is required"));
  // A limit over 100 falls back to the default of 50 and is not cut down to 100: 101 gives 50,
  // while 100 gives 100.
  for (auto [limit, want] : std::vector<std::pair<int64_t, size_t>>{{0, 50}, {101, 50}, {100, 100}, {7, 7}}) {
    ListTaskRunsResponse page = MUST(service_->ListTaskRuns({.profile_id = "p1", .limit = limit}));
    EXPECT_EQ(page.runs.size(), want) << limit;
    EXPECT_EQ(page.total, 105);
    EXPECT_EQ(page.runs.front().id, "run_104");  // newest first
  }
}

TEST_F(TasksServiceTest, RunsAreNarrowedToATimeRange) {
  Task t = MUST(w_.owner->Create(w_.NewDraft("Daily")));
  constexpr int64_t kDay = 86'400'000;
  const int64_t start = 20 * kDay;
  // Two runs on each of three days, one at the day's first millisecond.
  for (int day = 0; day < 3; ++day) {
    // The "a" run sits exactly on the day boundary and the "b" run twelve hours later, so the "a"
    // runs show which end of a range is included.
    SaveRun(t, fmt::format("run_{}a", day), start + day * kDay);
    SaveRun(t, fmt::format("run_{}b", day), start + day * kDay + kDay / 2);
  }
  struct Case {
    std::optional<int64_t> from, before;
    std::vector<std::string> want;
  };
  // For the one-day case, run_1a lies exactly on the lower bound and is in, while run_2a lies
  // exactly on the upper bound and is out.
  for (const Case& c : std::vector<Case>{
           {start + kDay, start + 2 * kDay, {"run_1b", "run_1a"}},  // one day: its end is not in it
           {start + kDay, std::nullopt, {"run_2b", "run_2a", "run_1b", "run_1a"}},
           {std::nullopt, start + kDay, {"run_0b", "run_0a"}},
           {start + 3 * kDay, std::nullopt, {}},
       }) {
    ListTaskRunsResponse page =
        MUST(service_->ListTaskRuns({.profile_id = "p1", .from_ms = c.from, .before_ms = c.before}));
    std::vector<std::string> ids;
    for (const TaskRunView& r : page.runs) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want) << c.from.value_or(-1) << " " << c.before.value_or(-1);
    // The total counts the runs left after the time filter, not all six.
    EXPECT_EQ(page.total, static_cast<int64_t>(c.want.size()));
  }
  // The page's request as the web UI sends it.
  ListTaskRunsRequest q = MUST(base::json::UnmarshalAs<ListTaskRunsRequest>(
      fmt::format(R"({{"profileId":"p1","fromMs":{},"beforeMs":{}}})", start + 2 * kDay, start + 3 * kDay)));
  EXPECT_EQ(MUST(service_->ListTaskRuns(q)).total, 2);
}

TEST_F(TasksServiceTest, HostCallsFromABrowserAreRefused) {
  base::Context browser = platform::callorigin::WithBrowser(base::Context::Background(), "b1");
  Task t = MUST(w_.owner->Create(w_.NewDraft("Daily")));
  SaveRun(t, "run_one");
  // run_one has no output links, so this error also shows that the caller is checked before the
  // run's folder is looked for.
  EXPECT_THAT(service_->OpenTaskRunOutput(browser, {"p1", t.id, "run_one"}).error(), ErrorText("native call required"));
  EXPECT_THAT(service_->PickTaskOutputFolder(browser).error(), ErrorText("native call required"));
  EXPECT_THAT(opened_, IsEmpty());
  // Native, before the application exists: no dialog to show, and no desktop to open a
  // folder with.
  TasksService bare(&owners_, nullptr, rt::Emitter());
  EXPECT_THAT(bare.PickTaskOutputFolder(Native()).error(), ErrorText("tasks: app not started"));
  std::filesystem::create_directories(w_.root + "/out");
  RunRecord r = SaveRun(t, "run_two");
  // A real tracked folder gets the call past the folder check, so that the missing opener is what
  // fails.
  r.output_links = {{"Output", w_.root + "/out", "folder", true}};
  ASSERT_THAT(w_.store->SaveRunRecord(r), IsOk());
  EXPECT_THAT(bare.OpenTaskRunOutput(Native(), {"p1", t.id, r.id}).error(), ErrorText("tasks: browser not configured"));
}

TEST_F(TasksServiceTest, OpenFolderOpensOnlyAFolderOnDisk) {
  Task t = MUST(w_.owner->Create(w_.NewDraft("Daily")));
  const std::string out = w_.root + "/out";
  std::filesystem::create_directories(out + "/run folder");
  std::ofstream(out + "/notes.txt") << "x";
  ASSERT_EQ(::mkfifo((out + "/pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(out + "/notes.txt", out + "/to-file");
  std::filesystem::create_symlink(out + "/run folder", out + "/to-folder");
  struct Case {
    std::string name;
    std::vector<OutputLink> links;
    std::string opened;  // empty: refused
  };
  // A link opens as its resolved target, and the space in the folder name is percent-encoded. In
  // the last case the untracked folder is passed over and the tracked entry is a file, so nothing
  // opens.
  const std::vector<Case> cases = {
      {"a folder", {{"Output", out + "/run folder", "folder", true}}, "file://" + out + "/run%20folder"},
      {"a link to a folder", {{"Output", out + "/to-folder", "folder", true}}, "file://" + out + "/run%20folder"},
      {"a file", {{"Output", out + "/notes.txt", "folder", true}}, ""},
      {"a FIFO", {{"Output", out + "/pipe", "folder", true}}, ""},
      {"a link to a file", {{"Output", out + "/to-file", "folder", true}}, ""},
      {"missing", {{"Output", out + "/gone", "folder", true}}, ""},
      {"untracked, then a tracked file",
       {{"Output", out + "/run folder", "folder", false}, {"Notes", out + "/notes.txt", "file", true}},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    RunRecord r = SaveRun(t, fmt::format("run_{}", n++));
    r.output_links = c.links;
    ASSERT_THAT(w_.store->SaveRunRecord(r), IsOk());
    opened_.clear();
    base::Result<OpenTaskRunOutputResponse> got = service_->OpenTaskRunOutput(Native(), {"p1", t.id, r.id});
    if (c.opened.empty()) {
      // Each refused case gives the same sentinel, whatever the reason, and the opener is not
      // called.
      EXPECT_THAT(got.error(), base::testing::ErrorIs(&kErrNoTrackedOutputFolder)) << c.name;
      EXPECT_THAT(opened_, IsEmpty()) << c.name;
    } else {
      ASSERT_THAT(got.error(), IsOk()) << c.name;
      EXPECT_TRUE(got->opened);
      EXPECT_THAT(opened_, ElementsAre(c.opened)) << c.name;
    }
  }
}

TEST_F(TasksServiceTest, ChatCommandsAndTypedPaths) {
  Task t = MUST(w_.owner->Create(w_.NewDraft("Daily")));
  // A Task named Daily exists, so "/TASK: Daily" fails on the form of the command and not on the
  // name.
  for (auto [command, error] : std::vector<std::pair<std::string, std::string>>{
           {"/task", "choose a Task from the / menu or use /task: <Task name>"},
           {"/TASK: Daily", "Task commands use /task: <Task name>"},
           {"/task: Nightly", "no Task named \"Nightly\" belongs to this Agent"}}) {
    EXPECT_THAT(service_->StartTaskRunFromChat({"p1", "main", command}).error(), ErrorText(error)) << command;
  }
  TaskRunMutationResponse started = MUST(service_->StartTaskRunFromChat({"p1", "main", "/task: Daily"}));
  EXPECT_EQ(started.run.task_id, t.id);
  EXPECT_FALSE(started.existing_run);

  // An output folder resolves with an empty Profile ID. The path comes back expanded, while the
  // display path keeps the "~".
  PickTaskOutputFolderResponse home = MUST(service_->ResolveTaskOutputFolder({"", "~"}));
  EXPECT_EQ(home.path, w_.root + "/home");
  EXPECT_EQ(home.display_path, "~");
  std::ofstream(w_.root + "/home/file.txt") << "x";
  EXPECT_THAT(service_->ResolveTaskOutputFolder({"", "~/file.txt"}).error(),
              ErrorText("tasks: output destination must be a folder"));
  // The same file that was refused as an output folder is accepted as an input source.
  TaskInputSource source = MUST(service_->ResolveTaskInputSource({"p1", "~/file.txt"}));
  EXPECT_EQ(source.kind, "file");
  EXPECT_EQ(source.display_path, "~/file.txt");
}

}  // namespace
}  // namespace domain::tasks::ui
