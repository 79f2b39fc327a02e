// The Tasks Owner over a real Task store, Runner and Scheduler: its lifecycle, change notices
// by origin, the draft check, paths, the schedule preview, the Agent policy, run queries,
// presentation and unread marks.

#include "domain/tasks/owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/matchers.h"
#include "domain/tasks/test_world.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"

namespace domain::tasks {
namespace {

namespace tt = testing;
namespace fe = platform::formerrors;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tt::kHour;
using tt::kT0;

// The form errors in an error's chain, as (field, message) pairs.
using tt::FormErrors;

// Keeps the order of the errors, so ElementsAre can also check the order in which CheckDraft adds
// them.
std::vector<std::string> Fields(const base::Error& err) {
  std::vector<std::string> out;
  for (const fe::Error& e : FormErrors(err)) out.push_back(e.field);
  return out;
}

// A record of a run saved straight through the Store.
RunRecord SavedRun(tt::TaskWorld& w, const Task& t, std::string id, std::string status, int64_t created = 0) {
  // No Runner takes part, so a test can store "running" without anything running behind it. That
  // is how the tests imitate a run cut off by a restart.
  RunRecord r;
  r.id = std::move(id);
  r.task_id = t.id;
  r.task_name = t.name;
  r.agent_id = t.agent_id;
  r.status = std::move(status);
  r.origin = {std::string(kOriginOnDemand), w.Now(), "manual"};
  // A created value of 0 stands for the test clock's present time, so a run cannot be given time 0
  // through this helper.
  r.created_at = created != 0 ? created : w.Now();
  EXPECT_THAT(w.store->SaveRunRecord(r), IsOk());
  // Read back rather than returned directly, so the caller compares against what the Store holds.
  return MUST(w.store->GetRunRecord(t.id, r.id));
}

// ---- lifecycle ----

TEST(OwnerLifecycleTest, StartTwiceStartsOnceAndStopTwiceIsHarmless) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  owner.Stop();  // before any Start
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  ASSERT_TRUE(w.WaitPasses(1));
  // Moves the test clock on by one tick of the Scheduler and waits for the pass it causes.
  ASSERT_TRUE(w.TickAndWait(std::chrono::seconds(60)));
  // One loop: one pass per tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // One pass comes from Start and one from the tick. A second loop left by the repeated Start
  // would add more, and the short sleep gives it time to show.
  EXPECT_EQ(w.PassCount(), 2u);
  owner.Stop();
  owner.Stop();
}

TEST(OwnerLifecycleTest, EachStartAfterAStopReconcilesAgain) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task t = MUST(w.store->Create(w.NewDraft("T")));
  // Saved before Start and with no run behind it, so only the reconciliation can change its
  // status.
  SavedRun(w, t, "run_1", "running");
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  // Interrupted without a provider session: recovery ends it.
  EXPECT_EQ(w.WaitStatus({.id = "run_1", .task_id = t.id}, kRunFailed).status, kRunFailed);
  owner.Stop();
  // Saved while the Owner is stopped. If the second Start skipped reconciling, this record would
  // stay "running" and the wait below would fail.
  SavedRun(w, t, "run_2", "running");
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  EXPECT_EQ(w.WaitStatus({.id = "run_2", .task_id = t.id}, kRunFailed).status, kRunFailed);
}

TEST(OwnerLifecycleTest, AFailedReconciliationIsRetriedOnlyByStopThenStart) {
  std::atomic<bool> fail{true};
  StoreHooks hooks;
  hooks.before_run_save = [&](const RunRecord& r) -> base::Error {
    // Only saves of run_old fail, and only while the flag is set. Runs of the other Task can still
    // be stored.
    if (fail && r.id == "run_old") return base::Error::New("disk full");
    return {};
  };
  tt::TaskWorld w("", std::move(hooks));
  Owner& owner = w.Make();
  Task t = MUST(w.store->Create(w.NewDraft("T")));
  Task other = MUST(w.store->Create(w.NewDraft("Other")));
  // SavedRun goes through the same hook, so the failure must be off while the record is put in
  // place.
  fail = false;
  SavedRun(w, t, "run_old", "running");
  fail = true;
  EXPECT_THAT(owner.Start(base::Context::Background()), ErrorHasSubstr("disk full"));
  // The Runner runs: an on-demand start works. The Scheduler does not.
  RunStart s = MUST(owner.StartOnDemand(base::Context::Background(), other.id));
  // False shows that this is a fresh run and not one found already active.
  EXPECT_FALSE(s.existing_run);
  w.WaitStatus(s.record, kRunSucceeded);
  // The failed reconciliation kept the Scheduler from starting, although the Runner works.
  EXPECT_EQ(w.PassCount(), 0u);
  // A second Start counts as started and does not reconcile again.
  fail = false;
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  // Saves would succeed again by now, so a record that still says "running" proves that the second
  // Start did not try.
  EXPECT_EQ(MUST(w.store->GetRunRecord(t.id, "run_old")).status, kRunRunning);
  EXPECT_EQ(w.PassCount(), 0u);
  // Stop and Start: reconciled, and the Scheduler passes.
  owner.Stop();
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  EXPECT_EQ(w.WaitStatus({.id = "run_old", .task_id = t.id}, kRunFailed).status, kRunFailed);
  EXPECT_TRUE(w.WaitPasses(1));
}

TEST(OwnerLifecycleTest, WithoutARuntimeProviderOnlyTheRunIndexIsKept) {
  tt::TaskWorld w;
  // Without runtimes the Owner gets no Runner, which is what the three calls after Start depend
  // on.
  Owner& owner = w.Make({}, /*with_runtimes=*/false);
  Task t = w.Scheduled("Hourly", tt::TaskWorld::Hourly());
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  // The Runner is checked before the Task is read, so this error does not depend on the state of
  // the Task.
  EXPECT_THAT(owner.StartOnDemand(base::Context::Background(), t.id).error(),
              ErrorText("tasks: runner not configured"));
  EXPECT_THAT(owner.Cancel(t.id, "run_x").error(), ErrorText("tasks: runner not configured"));
  // Flushing without a Runner is no error, since there can be nothing to send. Starting and
  // cancelling do report it.
  base::Partial<std::vector<RunRecord>> flushed = owner.FlushPendingChatReplies(base::Context::Background(), "", "");
  EXPECT_THAT(flushed.error, IsOk());
  EXPECT_THAT(flushed.value, IsEmpty());
  // A record written behind the Store's back: the maintenance pass notices it.
  RunRecord r;
  r.id = "run_outside";
  r.task_id = t.id;
  r.status = "succeeded";
  // The runs folder is made by hand because this Task has had no run that would create it.
  std::filesystem::create_directories(w.store->Root() + "/" + t.id + "/runs");
  ASSERT_THAT(platform::filestore::WriteJSONFile(w.store->Root() + "/" + t.id + "/runs/run_outside.json", r, 0644),
              IsOk());
  ASSERT_TRUE(base::testing::Eventually([&] {
    // Each try moves the index clock by another five seconds, so the maintenance pass comes due
    // without real waiting.
    w.index_clock.Advance(std::chrono::seconds(5));
    for (const Change& c : w.Changes()) {
      // Nothing names a Task or run here: this is the notice for the whole Profile, the same form
      // a Group change sends.
      if (c.task_id.empty() && c.run_id.empty() && !c.record) return true;
    }
    return false;
  }));
  // An hourly schedule would have come due within these three hours, so the unchanged count of
  // runs means something.
  w.clock.Advance(std::chrono::hours(3));
  EXPECT_TRUE(w.Runs(t.id).size() == 1u);  // no schedule examined, nothing dispatched
  EXPECT_EQ(w.PassCount(), 0u);
  owner.Stop();
}

TEST(OwnerLifecycleTest, AnOwnerWithoutAStore) {
  // With everything null, Start and Stop must do nothing and queries must answer with an error
  // instead of crashing.
  Owner bare(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_THAT(bare.Start(base::Context::Background()), IsOk());  // nothing to start
  EXPECT_THAT(bare.List("").error(), ErrorText("tasks: store not configured"));
  EXPECT_THAT(bare.GetRun("t", "r").error(), ErrorText("tasks: store not configured"));
  // The path is a plain string with no place for an error, so an empty one is the answer.
  EXPECT_EQ(bare.DefaultOutputPath("main", "t", "r"), "");
  bare.Stop();
}

// ---- notices ----

TEST(OwnerNoticeTest, SubscriptionsAndTheirCancelling) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  // A null listener still gives a registration, and resetting it twice must do no harm.
  base::Registration none = owner.Subscribe(nullptr);
  none.Reset();
  none.Reset();
  std::vector<std::string> seen;
  base::Registration late;
  bool subscribed = false;
  base::Registration first = owner.Subscribe([&](const Change& c) {
    seen.push_back("first:" + c.task_id);
    // Subscribes again from inside a notice, and only once. The flag is set before Subscribe so
    // that the later notice for B does not add another listener.
    if (subscribed) return;
    subscribed = true;
    late = owner.Subscribe([&](const Change& c2) { seen.push_back("late:" + c2.task_id); });
  });
  Task a = MUST(owner.Create(w.NewDraft("A")));
  EXPECT_THAT(seen, ElementsAre("first:" + a.id));  // the new listener gets only later notices
  Task b = MUST(owner.Create(w.NewDraft("B")));
  // The order between two listeners is not promised by this test, so only the set of entries is
  // compared.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("first:" + a.id, "first:" + b.id, "late:" + b.id));
  first.Reset();
  first.Reset();
  late.Reset();
  MUST(owner.Create(w.NewDraft("C")));
  // Still three: Task C was created after both registrations were reset, so nobody heard of it.
  EXPECT_EQ(seen.size(), 3u);
  // A registration that outlives its Owner does nothing.
  base::Registration survivor = owner.Subscribe([](const Change&) {});
  w.Close();
  survivor.Reset();
}

TEST(OwnerNoticeTest, NoticesByOrigin) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  // Reads the newest notice at each call, so it has to be used right after the action it checks.
  auto last = [&] { return w.Changes().back(); };
  Task t = MUST(owner.Create(w.NewDraft("T")));
  EXPECT_EQ(last().profile_id, "p1");
  EXPECT_EQ(last().task_id, t.id);
  EXPECT_EQ(last().run_id, "");
  EXPECT_FALSE(last().record);
  // The id is passed with spaces around it, and the notice must carry the trimmed one.
  MUST(owner.Update(" " + t.id + " ", w.NewDraft("T2")));
  EXPECT_EQ(last().task_id, t.id);
  MUST(owner.CreateGroup("Team"));
  // A Group change names no Task, no run and no record.
  EXPECT_TRUE(last().task_id.empty() && last().run_id.empty() && !last().record);
  // Marks where the run's notices begin, so that those of Create, Update and CreateGroup are left
  // out of the loop below.
  size_t before = w.Changes().size();
  RunStart s = MUST(owner.StartOnDemand(base::Context::Background(), t.id));
  w.WaitStatus(s.record, kRunSucceeded);
  std::vector<Change> all = w.Changes();
  std::vector<Change> runs(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  ASSERT_FALSE(runs.empty());
  for (const Change& c : runs) {
    EXPECT_EQ(c.task_id, t.id);
    EXPECT_EQ(c.run_id, s.record.id);
    // ASSERT, because the next line reads the record and would be invalid on an empty optional.
    ASSERT_TRUE(c.record);
    EXPECT_EQ(c.record->id, s.record.id);
  }
  // The stored status can be visible before the last notice has arrived, so this polls instead of
  // checking once.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::optional<RunRecord> r = w.Changes().back().record;
    return r && r->status == kRunSucceeded;
  }));
  before = w.Changes().size();
  owner.MarkRunRead(" " + t.id + " ", s.record.id);
  owner.MarkRunRead(t.id, s.record.id);
  // Two calls and one notice: the second finds the run already opened, even though the first id
  // had spaces.
  ASSERT_EQ(w.Changes().size(), before + 1);
  EXPECT_EQ(last().task_id, t.id);
  EXPECT_EQ(last().run_id, s.record.id);
  // Opening a run changes only its unread mark, so no record is sent along.
  EXPECT_FALSE(last().record);
  MUST(owner.Delete(" " + t.id));
  EXPECT_EQ(last().task_id, t.id);
  owner.Stop();
}

TEST(OwnerNoticeTest, AStartThatFindsTheRunActiveNamesIt) {
  tt::TaskWorld w;
  // Keeps the first run from ending, so it is still active when the second start comes.
  w.cli->hold = true;
  Owner& owner = w.Make();
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  Task t = MUST(owner.Create(w.NewDraft("T")));
  RunStart first = MUST(owner.StartOnDemand(base::Context::Background(), t.id));
  EXPECT_FALSE(first.existing_run);
  EXPECT_FALSE(first.blocked);
  // This second start is a success and not an error: the Owner finds the active run and returns it
  // with both flags set.
  RunStart again = MUST(owner.StartOnDemand(base::Context::Background(), t.id));
  EXPECT_TRUE(again.existing_run);
  EXPECT_TRUE(again.blocked);
  EXPECT_EQ(again.record.id, first.record.id);
  Change c = w.Changes().back();
  // No new run was started, yet listeners get a notice with the id and record of the active one.
  EXPECT_EQ(c.run_id, first.record.id);
  ASSERT_TRUE(c.record);
  owner.Stop();
}

// ---- the draft check ----

TEST(OwnerDraftTest, EveryProblemAFieldInTheCheckOrder) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  std::string file = w.root + "/notes.txt";
  std::ofstream(file) << "x";
  std::filesystem::create_directories(w.root + "/in");
  // Fails five checks at once and leaves the Agent out, to show that the check goes on after the
  // first problem.
  Draft d;
  d.name = "  ";
  d.prompt = " ";
  // The first two sources are good, so the error must carry position 2. A count of failures would
  // have given 0.
  d.input_sources = {{"folder", w.root + "/in"}, {"file", file}, {"file", w.root + "/vanished.txt"}};
  // The output path exists but is a file, which has a sentence of its own.
  d.output_destination = {"folder", file};
  base::Result<Task> got = owner.Create(d);
  EXPECT_THAT(Fields(got.error()), ElementsAre("name", "agentId", "prompt", "inputSources.2", "outputDestination"));
  std::vector<fe::Error> errs = FormErrors(got.error());
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_EQ(errs[0].message, "Give this Task a name.");
  EXPECT_EQ(errs[1].message, "Choose the Agent that does this Task.");
  EXPECT_EQ(errs[2].message, "Say what the Agent should do.");
  EXPECT_EQ(errs[3].message, "This file or folder is no longer available. Remove it or choose it again.");
  EXPECT_EQ(errs[4].message, "This is a file, not a folder. Choose a folder.");
  // A refused draft must leave no trace, neither a Task in the Store nor a notice.
  EXPECT_THAT(MUST(w.store->List()), IsEmpty());
  EXPECT_THAT(w.Changes(), IsEmpty());
}

TEST(OwnerDraftTest, AgentSentences) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  w.registry->Put("broken");
  // The Agent stays known but is reported as broken, which must read differently from one that
  // does not exist.
  w.registry->Break("broken");
  struct Row {
    std::string agent;
    std::string message;
  };
  for (const Row& row :
       {Row{"ghost", "That Agent no longer exists. Choose another."},
        Row{"broken", "That Agent needs repair before it can do Tasks. Repair it or choose another."}}) {
    base::Result<Task> got = owner.Create(w.NewDraft("T", row.agent));
    std::vector<fe::Error> errs = FormErrors(got.error());
    // The message is printed on failure because an error that is not a form error would leave this
    // list empty.
    ASSERT_EQ(errs.size(), 1u) << got.error().Message();
    EXPECT_EQ(errs[0].field, "agentId");
    EXPECT_EQ(errs[0].message, row.message);
  }
  // The reason quotes the trimmed id. These plain texts differ from the form sentences above,
  // although both come from the same status.
  EXPECT_EQ(MUST(owner.AgentUsable(" ghost ")).reason, "tasks: owning agent \"ghost\" missing");
  EXPECT_EQ(MUST(owner.AgentUsable("broken")).reason, "tasks: owning agent \"broken\" is broken");
  EXPECT_EQ(MUST(owner.AgentUsable("")).reason, "tasks: task agent required");
  EXPECT_TRUE(MUST(owner.AgentUsable(" main ")).usable);
}

TEST(OwnerDraftTest, NamesAreExactAndAnUpdateKeepsItsOwn) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task t = MUST(owner.Create(w.NewDraft("Report")));
  base::Result<Task> dup = owner.Create(w.NewDraft("Report"));
  // Exactly one error: a taken name is reported once, and the rest of the draft is good.
  ASSERT_EQ(FormErrors(dup.error()).size(), 1u);
  EXPECT_EQ(FormErrors(dup.error())[0].message, "Another Task already uses this name. Choose a different one.");
  EXPECT_THAT(owner.Create(w.NewDraft("report")), IsOk());  // letter case counts
  // The Task already has this name. The update passes because its own id is left out of the
  // comparison.
  EXPECT_THAT(owner.Update(t.id, w.NewDraft("Report")), IsOk());
}

TEST(OwnerDraftTest, ScheduleSentences) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  struct Row {
    Schedule schedule;
    std::string message;
  };
  Schedule weekly;
  weekly.kind = "weekly";
  // The empty braces are the weekdays, so the schedule has a time of day but no day.
  weekly.weekly = {1, {}, "09:00"};
  // One minute over the limit is the smallest interval that must be refused.
  Schedule too_long = tt::TaskWorld::EveryMinutes(kMaxIntervalMinutes + 1);
  // Every 12 months from February (the save time), on day 30: never a real date.
  Schedule never;
  never.kind = "monthly";
  // A step of 12 months stays in the month it starts in, so the day must be missing from that
  // month for the schedule to have no date.
  never.monthly = {12, 30, "09:00"};
  // The schedule counts from the time of saving, so the clock must stand in February before the
  // drafts are created.
  w.SetNow(kT0 + 31LL * 24 * kHour);  // 2025-02-01
  for (const Row& row : {Row{weekly, "Choose at least one day of the week."},
                         Row{too_long, "That interval is too long. Choose a shorter one."},
                         Row{never,
                             "This schedule never lands on a real date, such as day 31 in a month with 30 days. "
                             "Choose another day or interval."}}) {
    Draft d = w.NewDraft("S");
    // Without this flag the draft check skips the schedule and no error would come.
    d.schedule_enabled = true;
    d.schedule = row.schedule;
    std::vector<fe::Error> errs = FormErrors(owner.Create(d).error());
    ASSERT_EQ(errs.size(), 1u) << row.message;
    EXPECT_EQ(errs[0].field, "schedule");
    EXPECT_EQ(errs[0].message, row.message);
    // The preview answers with the same form error.
    EXPECT_EQ(FormErrors(owner.PreviewSchedule("", row.schedule).error()).size(), 1u);
  }
  // Switched off, an invalid schedule passes.
  Draft off = w.NewDraft("Off");
  off.schedule = weekly;
  EXPECT_THAT(owner.Create(off), IsOk());
}

TEST(OwnerDraftTest, PathsOfOutputAndInputs) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Draft d = w.NewDraft("Out");
  // The folder does not exist yet, which is allowed. Only the home part is filled in before the
  // path is saved.
  d.output_destination = {"folder", "~/later/out"};
  Task t = MUST(owner.Create(d));
  EXPECT_EQ(t.output_destination.path, w.root + "/home/later/out");
  // "~name" is no path the Task can use.
  d.name = "Bob";
  d.output_destination = {"folder", "~bob/out"};
  // A plain error and not a form error: CheckOutputFolder has no sentence for it and hands it
  // back, so Create returns it as it is.
  EXPECT_THAT(owner.Create(d).error(), ErrorText("tasks: unsupported home-relative path \"~bob/out\""));
  d.output_destination = {"folder", ""};
  EXPECT_EQ(FormErrors(owner.Create(d).error())[0].message, "Choose a folder.");
  // A link loop as output: it cannot be opened.
  std::filesystem::create_symlink(w.root + "/loop", w.root + "/loop");
  d.output_destination = {"folder", w.root + "/loop"};
  EXPECT_EQ(FormErrors(owner.Create(d).error())[0].message, "Tarnwick can't open this folder. Choose another.");
  EXPECT_THAT(ResolveOutputFolder(w.root + "/loop").error(), ErrorIs(&kErrOutputInspect));
  // Inputs: a link is saved as what it points to; a FIFO and a link loop are unavailable.
  std::filesystem::create_directories(w.root + "/real");
  std::filesystem::create_symlink(w.root + "/real", w.root + "/alias");
  ASSERT_EQ(::mkfifo((w.root + "/fifo").c_str(), 0600), 0);
  Draft in = w.NewDraft("In");
  // Submitted as a file although the link leads to a folder. Both the kind and the path are
  // replaced by what the resolver found.
  in.input_sources = {{"file", w.root + "/alias"}};
  Task ti = MUST(owner.Create(in));
  EXPECT_THAT(ti.input_sources, ElementsAre(InputSource{"folder", w.root + "/real"}));
  in.name = "Fifo";
  // The length 4 is needed because the text has a NUL in it: without it the string would stop
  // after "/a".
  in.input_sources = {{"file", w.root + "/fifo"}, {"file", w.root + "/loop"}, {"file", std::string("/a\0b", 4)}};
  // For an input, even a malformed path becomes a form error at its position. For an output, such
  // an error is returned plainly.
  EXPECT_THAT(Fields(owner.Create(in).error()), ElementsAre("inputSources.0", "inputSources.1", "inputSources.2"));
  EXPECT_THAT(ResolvePath(std::string("/a\0b", 4)).error(), ErrorHasSubstr("NUL"));
  EXPECT_THAT(ResolvePath("").error(), ErrorText("tasks: path required"));
}

// Names up to the bound are kept whole, odd bytes included; longer names, prompts and Group
// names are refused with a form error rather than stored for every listing to carry.
TEST(OwnerDraftTest, OddNamesAreKeptWholeAndTextsAreBounded) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  // Three bytes with a NUL in the middle. The length is given so that the last letter is not lost.
  std::string nul_name("a\0b", 3);
  Task t = MUST(owner.Create(w.NewDraft(nul_name)));
  EXPECT_EQ(MUST(owner.Get(t.id)).task.name, nul_name);
  std::string longest;
  // Each letter takes two bytes in UTF-8, so the name has 240 bytes but 120 characters. It passes
  // only if characters are counted.
  for (int i = 0; i < 120; ++i) longest += "\u00e9";
  Task b = MUST(owner.Create(w.NewDraft(longest)));
  EXPECT_EQ(MUST(owner.Get(b.id)).task.name, longest);
  // A name of 1,048,576 characters gives one error and not a second one for the same field.
  EXPECT_THAT(Fields(owner.Create(w.NewDraft(std::string(1 << 20, 'x'))).error()), ElementsAre("name"));
  Draft long_prompt = w.NewDraft("P");
  // One character over the prompt limit of 100,000.
  long_prompt.prompt = std::string(100001, 'p');
  EXPECT_THAT(Fields(owner.Create(long_prompt).error()), ElementsAre("prompt"));
  EXPECT_THAT(Fields(owner.CreateGroup(std::string(81, 'g')).error()), ElementsAre("name"));
  // The longest name allowed, next to one character more in the line before.
  TaskGroup g = MUST(owner.CreateGroup(std::string(80, 'g')));
  EXPECT_THAT(Fields(owner.RenameGroup(g.id, std::string(81, 'h')).error()), ElementsAre("name"));
}

TEST(OwnerDraftTest, AnUpdateOfATaskWithAQueuedRunChecksNothingElse) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task t = MUST(owner.Create(w.NewDraft("T")));
  // A queued run blocks an update in the same way as a running one.
  SavedRun(w, t, "run_q", "queued");
  Draft bad;  // would fail every check
  EXPECT_THAT(owner.Update(t.id, bad).error(), ErrorText("tasks: task has queued or running run: run_q is queued"));
  // The detail in the message must not hide the error constant that callers test for.
  EXPECT_THAT(owner.Update(t.id, bad).error(), ErrorIs(&kErrTaskHasActiveRun));
}

TEST(OwnerDraftTest, InspectDeleteAndPrepareCreation) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task t = MUST(owner.Create(w.NewDraft("T")));
  DeleteImpact impact = MUST(owner.InspectDelete(t.id));
  EXPECT_EQ(impact.run_count, 0);
  // The Task's folder holds just this one file, and folders add no size of their own, so the two
  // numbers must be equal.
  EXPECT_EQ(impact.disk_bytes,
            static_cast<int64_t>(std::filesystem::file_size(w.store->Root() + "/" + t.id + "/task.json")));
  EXPECT_FALSE(impact.active_run);
  // The brief is trimmed, set off by a blank line and ended by a newline.
  EXPECT_EQ(MUST(owner.PrepareCreation("  Water the plants  ")),
            "Propose a new Task for me to approve, following the Task request workflow:\n\nWater the plants\n");
  // Line breaks count as blank too, so this brief is as good as empty.
  std::vector<fe::Error> errs = FormErrors(owner.PrepareCreation(" \n ").error());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "brief");
  EXPECT_EQ(errs[0].message, "Say what the Task should do.");
}

TEST(OwnerDraftTest, PreviewOfAnUnchangedScheduleShowsItsStoredNextRun) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Draft d = w.NewDraft("Hourly");
  d.schedule_enabled = true;
  d.schedule = tt::TaskWorld::Hourly();
  Task t = MUST(owner.Create(d));
  // By now the stored next run, one hour after kT0, is 30 minutes in the past.
  w.SetNow(kT0 + 90 * tt::kMinute);
  SchedulePreview same = MUST(owner.PreviewSchedule(t.id, tt::TaskWorld::Hourly()));
  // The schedule is the same as the saved one, so the stored time is shown even though it has
  // passed.
  EXPECT_EQ(same.next_run_at, kT0 + kHour);
  EXPECT_EQ(same.timezone, "UTC");
  SchedulePreview changed = MUST(owner.PreviewSchedule(t.id, tt::TaskWorld::Hourly(/*catch_up=*/false)));
  // Changing only catch_up makes it a new schedule, counted from now: 90 minutes plus one hour is
  // 150 minutes after kT0.
  EXPECT_EQ(changed.next_run_at, kT0 + 90 * tt::kMinute + kHour);
}

TEST(OwnerDraftTest, PreviewTimezoneNames) {
  {
    base::testing::ScopedEnv tz("TZ", "Europe/Berlin");
    EXPECT_EQ(PreviewTimezoneName(), "Europe/Berlin");
  }
  {
    // Set but empty is not the same as unset: it takes the first branch of PreviewTimezoneName.
    base::testing::ScopedEnv tz("TZ", "");
    EXPECT_EQ(PreviewTimezoneName(), "UTC");
  }
  {
    // An unknown zone falls back to "UTC" instead of showing a name that has no rules behind it.
    base::testing::ScopedEnv tz("TZ", "Mars/Olympus");
    EXPECT_EQ(PreviewTimezoneName(), "UTC");
  }
  {
    // A null value removes TZ, so the system's own zone is used. Its abbreviation depends on the
    // machine, and only a non-empty answer can be expected.
    base::testing::ScopedEnv tz("TZ", nullptr);
    EXPECT_FALSE(PreviewTimezoneName().empty());  // the abbreviation now, such as "UTC" or "CEST"
  }
}

TEST(OwnerDraftTest, WeeksCountFromTheUsersWeekStart) {
  // 2025-01-01 is a Wednesday; every second week on Sunday at 09:00. From Monday the anchor's
  // week holds Sunday the 5th; from Sunday that Sunday opens the next (off) week.
  for (auto [start, want] :
       {std::pair{1, kT0 + 4 * 24 * kHour + 9 * kHour}, std::pair{0, kT0 + 11 * 24 * kHour + 9 * kHour}}) {
    tt::TaskWorld w;
    // The capture copies the loop's value, so the callback does not refer to a variable of the
    // loop.
    Owner& owner = w.Make({.week_starts_on = [start = start] { return start; }});
    Schedule s;
    s.kind = "weekly";
    // The 2 is the step in weeks and 0 stands for Sunday.
    s.weekly = {2, {0}, "09:00"};
    Draft d = w.NewDraft("W");
    d.schedule_enabled = true;
    d.schedule = s;
    Task t = MUST(owner.Create(d));
    // A week start of 1 gives 4 days and 9 hours after kT0. With 0 the next Sunday falls in the
    // off week, so the result is 7 days later, at 11 days and 9 hours.
    EXPECT_EQ(t.schedule->next_run_at, want) << start;
    // A preview for a Task not yet saved must agree with what saving gives.
    EXPECT_EQ(MUST(owner.PreviewSchedule("", s)).next_run_at, want) << start;
  }
}

TEST(OwnerDraftTest, DefaultOutputPath) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  // A blank Agent id gives no path at all, not one with a gap in the middle.
  EXPECT_EQ(owner.DefaultOutputPath("  ", "t", "r"), "");
  EXPECT_EQ(owner.DefaultOutputPath("main", "t", "r"), w.root + "/output/main/tasks/t/r");
  // With the home folder set to the test's root, the same output path now lies inside it and is
  // shown with "~".
  base::testing::ScopedEnv home("HOME", w.root.c_str());
  // Placeholders pass through unchanged, so a page can show the pattern before a Task or run
  // exists.
  EXPECT_EQ(owner.DefaultOutputPath("main", "<task>", "<run>"), "~/output/main/tasks/<task>/<run>");
}

// ---- the Agent policy ----

TEST(OwnerAgentPolicyTest, ImpactAndIdleness) {
  tt::TaskWorld w;
  w.cli->hold = true;
  // Both runs have to be running at once. With one slot the second would wait as queued, and the
  // text expected below could be wrong.
  Owner& owner = w.Make({.max_concurrent = 2});
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  Draft sched = w.NewDraft("Zeta");
  sched.schedule_enabled = true;
  sched.schedule = tt::TaskWorld::Hourly();
  Task z = MUST(owner.Create(sched));
  Task a = MUST(owner.Create(w.NewDraft("Alpha")));
  // Saved Tasks alone, even scheduled ones, do not make an Agent busy.
  EXPECT_THAT(owner.EnsureAgentIdle("main"), IsOk());
  RunStart ra = MUST(owner.StartOnDemand(base::Context::Background(), a.id));
  RunStart rz = MUST(owner.StartOnDemand(base::Context::Background(), z.id));
  agents::TaskImpact impact = MUST(owner.AgentImpact("main"));
  // Two Tasks saved, one of them scheduled, and two active runs.
  EXPECT_EQ(impact, (agents::TaskImpact{2, 1, 2}));
  // Exact comparison for the Tasks, trimmed for the runs.
  EXPECT_EQ(MUST(owner.AgentImpact(" main ")), (agents::TaskImpact{0, 0, 2}));
  // The error names the run of the Task with the lower id. The ids are not known in advance, so
  // the test works out which Task that is.
  const Task& lower = a.id < z.id ? a : z;
  const RunStart& lower_run = a.id < z.id ? ra : rz;
  EXPECT_THAT(owner.EnsureAgentIdle("main"), ErrorIs(&kErrAgentHasActiveRun));
  base::Error busy = owner.EnsureAgentIdle("main");
  EXPECT_EQ(busy.Message(),
            "tasks: agent has queued or running run: main has 2 queued or running task run(s); "
            "cancel them before deleting the Agent (" +
                lower.name + "/" + lower_run.record.id + " is running)");
  owner.Stop();
}

// ---- runs ----

TEST(OwnerRunsTest, FilterChecks) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  // Status names are compared exactly, so a capital letter is enough to be refused.
  EXPECT_THAT(owner.ListRuns({.status = "Queued"}).error(),
              ErrorText("tasks: invalid task run status filter \"Queued\""));
  // SavedRun uses "manual" as a detail of an origin. It is not one of the two origins a filter
  // accepts.
  EXPECT_THAT(owner.ListRuns({.origin = "manual"}).error(),
              ErrorText("tasks: invalid task run origin filter \"manual\""));
  // One id has a capital letter, one has 65 characters and one starts with a dash. Each breaks a
  // different rule for Task ids.
  for (std::string bad : {std::string("Task"), std::string(65, 'a'), std::string("-a")}) {
    EXPECT_THAT(owner.ListRunsPage(0, 10, {.task_id = bad}).error(), ErrorText("tasks: invalid task id")) << bad;
  }
  // The spaces are trimmed before the id is checked, so this one is valid.
  EXPECT_THAT(owner.ListRuns({.task_id = " a_b-9 "}), IsOk());
}

TEST(OwnerRunsTest, GroupSearchAndUnreadFilters) {
  tt::TaskWorld w;
  w.registry->Put("scout", "Scout Finch");
  Task old_task = MUST(w.store->Create(w.NewDraft("Old", "scout")));
  RunRecord before = SavedRun(w, old_task, "run_before", "succeeded");
  // The clock moves on before the Owner is made, so run_before is older than the Owner and counts
  // as read.
  w.SetNow(kT0 + 1000);
  Owner& owner = w.Make();
  TaskGroup g = MUST(owner.CreateGroup("Team"));
  Task in_group = MUST(owner.Create(w.NewDraft("Grouped")));
  MUST(owner.SetTasksGroup({in_group.id}, g.id));
  Task stale = MUST(owner.Create(w.NewDraft("Stale")));
  Task stale_written = w.Read(stale.id);
  stale_written.group_id = "group_00000000000000ff";  // a group that does not exist
  // Written to the file directly, to get a Task that points to a Group nobody has.
  ASSERT_THAT(platform::filestore::WriteJSONFile(w.store->Root() + "/" + stale.id + "/task.json", stale_written, 0644),
              IsOk());
  w.SetNow(kT0 + 2000);
  RunRecord rg = SavedRun(w, in_group, "run_g", "succeeded");
  RunRecord rs = SavedRun(w, stale, "run_s", "failed");
  auto ids = [](const RunPage& p) {
    std::vector<std::string> out;
    for (const RunRecord& r : p.records) out.push_back(r.id);
    return out;
  };
  // An empty Group asks for the ungrouped Tasks. The one with the unknown Group is among them,
  // together with the one that never had any.
  EXPECT_THAT(ids(MUST(owner.ListRunsPage(0, 10, {.group = ""}))),
              ::testing::UnorderedElementsAre("run_s", "run_before"));
  EXPECT_THAT(ids(MUST(owner.ListRunsPage(0, 10, {.group = g.id}))), ElementsAre("run_g"));
  // The Agent's name in another case finds its runs.
  EXPECT_THAT(ids(MUST(owner.ListRunsPage(0, 10, {.search_text = " FINCH "}))), ElementsAre("run_before"));
  // Unread: created after the Owner was built and not opened.
  EXPECT_FALSE(owner.RunUnread(before));
  EXPECT_TRUE(owner.RunUnread(rg));
  EXPECT_THAT(ids(MUST(owner.ListRunsPage(0, 10, {.unread = true}))),
              ::testing::UnorderedElementsAre("run_g", "run_s"));
  owner.MarkRunRead(in_group.id, "run_g");
  EXPECT_FALSE(owner.RunUnread(rg));
  // The opened run is left out by its id, while the time bound still lets run_s through.
  EXPECT_THAT(ids(MUST(owner.ListRunsPage(0, 10, {.unread = true}))), ElementsAre("run_s"));
  // A new Owner: everything before it is read.
  w.SetNow(kT0 + 3000);
  w.Close();
  Owner& again = w.Make();
  // This run was created at kT0 + 2000 and the new Owner at kT0 + 3000, so it is read although
  // nobody opened it.
  EXPECT_FALSE(again.RunUnread(rs));
  EXPECT_THAT(MUST(again.ListRunsPage(0, 10, {.unread = true})).records, IsEmpty());
}

TEST(OwnerRunsTest, GetRunIsTheConversationsReader) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task t = MUST(owner.Create(w.NewDraft("Daily digest")));
  SavedRun(w, t, "run_1", "succeeded");
  // Both ids carry a space, which the reader must trim in the same way as the Owner's own query.
  conversation::TaskRunFacts facts = MUST(owner.TaskRunReader()->GetRun(" " + t.id, "run_1 "));
  EXPECT_EQ(facts.task_name, "Daily digest");
  EXPECT_EQ(facts.status, "succeeded");
  EXPECT_THAT(owner.TaskRunReader()->GetRun(t.id, "run_2").error(), ErrorIs(&kErrNotFound));
}

// ---- presentation ----

TEST(OwnerPresentationTest, DisabledAndDegradedReasons) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task a = MUST(w.store->Create(w.NewDraft("Twin")));
  // Created under another name and renamed in its file below, since this test needs two Tasks that
  // share a name.
  Task b = MUST(w.store->Create(w.NewDraft("Twin copy")));
  Task b_same = w.Read(b.id);
  b_same.name = "Twin";
  b_same.input_sources = {{"file", w.root + "/gone1"}, {"folder", w.root + "/gone2"}};
  ASSERT_THAT(platform::filestore::WriteJSONFile(w.store->Root() + "/" + b.id + "/task.json", b_same, 0644), IsOk());
  Task c = MUST(w.store->Create(w.NewDraft("twin")));  // another case: no duplicate
  Task ghost = MUST(w.store->Create(w.NewDraft("Ghost", "nobody")));
  Task one = MUST(w.store->Create(w.NewDraft("One")));
  Task one_src = w.Read(one.id);
  one_src.input_sources = {{"file", w.root + "/gone"}};
  ASSERT_THAT(platform::filestore::WriteJSONFile(w.store->Root() + "/" + one.id + "/task.json", one_src, 0644), IsOk());
  // Broken definition with a missing Agent: only the Agent's reason shows.
  std::filesystem::create_directories(w.store->Root() + "/task_broken");
  // Only an id and an Agent are written, so the definition lacks a name and counts as broken.
  std::ofstream(w.store->Root() + "/task_broken/task.json") << R"({"id":"task_broken","agentId":"nobody"})";

  std::vector<TaskPresentation> p = MUST(owner.PresentTasks(MUST(owner.All())));
  std::map<std::string, TaskPresentation> by;
  for (const TaskPresentation& x : p) by[x.item.task.id] = x;
  const std::string dup =
      "This Task cannot run because another Task in this Profile is also named \"Twin\". Rename one of them so every "
      "Task name is unique.";
  EXPECT_TRUE(by[a.id].degraded);
  EXPECT_EQ(by[a.id].degraded_reason, dup);
  // Both reasons show, the duplicate name first, with one space between them.
  EXPECT_EQ(by[b.id].degraded_reason,
            dup +
                " This Task cannot run because 2 input sources are unavailable. Remove or replace the highlighted "
                "sources, then save the Task.");
  EXPECT_FALSE(by[c.id].degraded);
  EXPECT_EQ(by[one.id].degraded_reason,
            "This Task cannot run because 1 input source is unavailable. Remove or replace the highlighted source, "
            "then save the Task.");
  EXPECT_TRUE(by[ghost.id].disabled);
  EXPECT_EQ(by[ghost.id].disabled_reason, "Owning agent is missing");
  // There is no Agent to take a name from, so the id stands in for it.
  EXPECT_EQ(by[ghost.id].agent_name, "nobody");
  EXPECT_EQ(by[ghost.id].owner_integrity.status, "broken");
  EXPECT_THAT(by[ghost.id].owner_integrity.reasons, ElementsAre("owning agent missing"));
  // The reason about the definition was set first and then replaced by the one about the Agent.
  EXPECT_EQ(by["task_broken"].disabled_reason, "Owning agent is missing");
  EXPECT_EQ(by[a.id].agent_name, "Main");
  EXPECT_FALSE(by[a.id].disabled);
  w.registry->Put("fixer");
  // Unlike "nobody", this Agent was put into the registry and then broken.
  w.registry->Break("fixer");
  Task broken_agent = MUST(w.store->Create(w.NewDraft("Fix", "fixer")));
  // A Profile's registry neither lists nor gets a broken Agent: it presents as missing (only
  // the home's Agent folder scan reports "Agent is broken").
  TaskPresentation bp = MUST(owner.PresentTask(MUST(owner.Get(broken_agent.id))));
  EXPECT_EQ(bp.disabled_reason, "Owning agent is missing");
}

TEST(OwnerPresentationTest, StartingDisabledOrDegradedTasksIsRefused) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  ASSERT_THAT(owner.Start(base::Context::Background()), IsOk());
  // Saved through the Store, because the Owner's draft check would refuse an Agent that does not
  // exist.
  Task ghost = MUST(w.store->Create(w.NewDraft("Ghost", "nobody")));
  EXPECT_THAT(owner.StartOnDemand(base::Context::Background(), ghost.id).error(),
              ErrorText("tasks: task is disabled: Owning agent is missing"));
  Task one = MUST(w.store->Create(w.NewDraft("One")));
  Task one_src = w.Read(one.id);
  // The source is written into the file for the same reason: Create would not accept a path that
  // is missing.
  one_src.input_sources = {{"file", w.root + "/gone"}};
  ASSERT_THAT(platform::filestore::WriteJSONFile(w.store->Root() + "/" + one.id + "/task.json", one_src, 0644), IsOk());
  // The text after "degraded:" is the very sentence that PresentTasks gives, so a page and a
  // refused start agree.
  EXPECT_THAT(owner.StartOnDemand(base::Context::Background(), one.id).error(),
              ErrorText("tasks: task is degraded: This Task cannot run because 1 input source is unavailable. Remove "
                        "or replace the highlighted source, then save the Task."));
  owner.Stop();
}

TEST(OwnerPresentationTest, RunsWithTheirVisibleLinksAndUnreadFlag) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task t = MUST(w.store->Create(w.NewDraft("T")));
  std::filesystem::create_directories(w.root + "/empty");
  std::filesystem::create_directories(w.root + "/full");
  std::ofstream(w.root + "/full/a.txt") << "a";
  RunRecord done;
  done.id = "run_done";
  done.task_id = t.id;
  done.agent_id = "main";
  done.status = "succeeded";
  done.created_at = w.Now();
  // Four cases: a tracked folder that is empty, one that is missing, one with a file, and an
  // untracked link to the empty folder. Only the first two are hidden.
  done.output_links = {{"Output folder", w.root + "/empty", "folder", true},
                       {"Output folder", w.root + "/gone", "folder", true},
                       {"Output folder", w.root + "/full", "folder", true},
                       {"Report", w.root + "/empty", "folder", false}};
  RunRecord running = done;
  running.id = "run_live";
  running.status = "running";
  // These records were not saved. Presentation works from the records it is given and the folders
  // on disk.
  std::vector<RunPresentation> p = MUST(owner.PresentRuns({done, running}));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].agent_name, "Main");
  // The record keeps all four links, and only the list beside it is shortened.
  EXPECT_EQ(p[0].record.output_links.size(), 4u);
  ASSERT_EQ(p[0].output_links.size(), 2u);
  EXPECT_EQ(p[0].output_links[0].path, w.root + "/full");
  EXPECT_FALSE(p[0].output_links[1].tracked);
  // The same links on a run that has not ended are all shown, since its folders may still be
  // filled.
  EXPECT_EQ(p[1].output_links.size(), 4u);
  // A run created at the same moment as the Owner counts as new, because the comparison includes
  // equality.
  EXPECT_TRUE(p[0].unread);
  owner.MarkRunRead(t.id, "run_done");
  EXPECT_FALSE(MUST(owner.PresentRun(done)).unread);
}

TEST(MessageTextTest, EnglishNumbers) {
  EXPECT_EQ(GroupDigits(0), "0");
  EXPECT_EQ(GroupDigits(999), "999");
  EXPECT_EQ(GroupDigits(1000), "1,000");
  EXPECT_EQ(GroupDigits(-1234567), "-1,234,567");
  // The smallest number has no positive counterpart in 64 bits, so code that simply flips the sign
  // would overflow here.
  EXPECT_EQ(GroupDigits(INT64_MIN), "-9,223,372,036,854,775,808");
  MessageText text;
  // %d groups its digits, %s inserts text as it is, %q adds quotes and escapes the ones inside,
  // and %% gives a single percent sign.
  EXPECT_EQ(
      text.Printf("%d runs of %s named %q, 100%%", {int64_t{12345}, std::string_view("Ann"), std::string_view("a\"b")}),
      "12,345 runs of Ann named \"a\\\"b\", 100%");
  // A missing argument leaves a visible marker in the text instead of reading past the end of the
  // list.
  EXPECT_EQ(text.Printf("%d and %d", {int64_t{1}}), "1 and %!d(MISSING)");
  EXPECT_EQ(text("Give this Task a name."), "Give this Task a name.");
}

}  // namespace
}  // namespace domain::tasks
