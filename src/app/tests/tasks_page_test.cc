// The Tasks page as users meet it, in the real window (on a private Xvfb when no display is
// set) and in chromium through the tailnet stand-in, against the real Tasks service, Owner,
// Runner and Store on a temporary Profile with a scripted CLI: a weekly Task made with the
// schedule preview, dragged into a Group, started, its run opened (no longer unread), "Open
// folder" of a run to a fake opener, and a bulk delete after its impact is shown; in chromium
// the page fits both sizes, "Open folder" is refused, a run started there shows live, and a new
// Task's output folder is chosen in the host file browser, where a folder is created, renamed and
// deleted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "base/json.h"
#include "base/sync.h"
#include "base/testing/full_disk.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/public/knobs.h"
#include "domain/fileselection/ui/binding.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/ui/binding.h"
#include "domain/tasks/test_world.h"
#include "domain/tasks/ui/binding.h"
#include "domain/tasks/ui/service.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/runtime/service.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace pages = platform::webapp::testing;
namespace profiles = domain::profiles;
namespace tasks = domain::tasks;
using base::testing::IsOk;

class OneProfile final : public tasks::ui::TaskOwners {
 public:
  explicit OneProfile(tasks::testing::TaskWorld& w) : w_(w) {}
  base::Result<tasks::ui::TaskScope> ResolveTasks(const std::string& id) override {
    if (id != "default") return base::Errorf("profiles: unknown Profile {}", id);
    tasks::ui::TaskScope s;
    s.profile_id = id;
    s.owner = std::shared_ptr<tasks::Owner>(std::shared_ptr<tasks::Owner>(), w_.owner.get());
    s.registry = w_.registry;
    s.input_sources =
        std::shared_ptr<tasks::InputSourceResolver>(std::shared_ptr<tasks::InputSourceResolver>(), &w_.input_sources);
    return s;
  }

 private:
  tasks::testing::TaskWorld& w_;
};

// A Profile's Tasks on the real Owner, started, with the Profiles service beside them, on a
// temporary home whose window and browser state stay in it.
struct TasksPageWorld {
  base::testing::TempDir dir;
  base::testing::ScopedEnv appimage{"APPIMAGE", nullptr};
  pages::PageEnvironment environment{dir.path()};
  std::unique_ptr<profiles::Owner> owner = profiles::Owner::Open(dir.Join("home"), nullptr).value();
  tasks::testing::TaskWorld world{"", {}, "default"};
  webapp::events::HostEventDispatcher dispatcher;
  tasks::Owner& tasks_owner = (world.SetNow(base::UnixMilli(base::RealClock().Now())), world.Make());
  base::Error started = tasks_owner.Start(base::Context::Background());
  platform::imageasset::UploadManager uploads;
  profiles::ui::ProfilesService profiles_service{*owner, uploads, dispatcher.Emitter()};
  OneProfile resolver{world};

  // The page's services: the lifecycle, Profiles and `service`, then `more`.
  webapp::host::HostOptions Options(tasks::ui::TasksService& service, std::vector<webapp::runtime::Service> more = {}) {
    webapp::host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(profiles::ui::ProfilesBinding().For(profiles_service));
    options.services.push_back(tasks::ui::TasksBinding().For(service));
    for (webapp::runtime::Service& s : more) options.services.push_back(std::move(s));
    options.dispatcher = &dispatcher;
    return options;
  }
};

constexpr char kHelpers[] = R"(
window.__pt = {
  el(id) { return document.getElementById(id); },
  task(name) { return document.querySelector(`.tasks-task[data-name="${name}"]`); },
  text(id) { const e = this.el(id); return e ? e.textContent : null; },
  type(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('input', {bubbles: true})); return 1; },
  drag(from, to) {
    const ev = (type, el) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true}));
    ev('dragstart', from); ev('dragover', to); ev('drop', to); ev('dragend', from); return 1;
  },
};
1)";

TEST(TasksPageTest, MakeFileStartOpenAndDeleteInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  TasksPageWorld page_world;
  ASSERT_THAT(page_world.started, IsOk());
  tasks::testing::TaskWorld& world = page_world.world;
  tasks::Owner& tasks_owner = page_world.tasks_owner;
  webapp::events::HostEventDispatcher& dispatcher = page_world.dispatcher;
  world.registry->Put("scout", "Scout");
  tasks::TaskGroup reports = MUST(tasks_owner.CreateGroup("Reports"));
  // An earlier run whose output folder the run view opens.
  tasks::Task earlier = MUST(tasks_owner.Create(world.NewDraft("Inbox digest")));
  const std::string out = world.root + "/outputs/digest";
  std::filesystem::create_directories(out);
  base::testing::WriteFileOrDie(out + "/digest.md", "# Inbox\n");
  {
    tasks::RunRecord r;
    r.id = "run_earlier";
    r.task_id = earlier.id;
    r.task_name = earlier.name;
    r.agent_id = "main";
    r.status = std::string(tasks::kRunSucceeded);
    r.origin = {std::string(tasks::kOriginScheduled), world.Now(), "schedule"};
    r.scheduled_starts = {3, world.Now() - 3 * 3'600'000, world.Now() - 3'600'000};
    r.final_response = "Three new messages, none urgent.";
    r.output_links = {{"Run folder", out, "folder", true}};
    r.created_at = r.completed_at = world.Now() - 60'000;
    ASSERT_THAT(world.store->SaveRunRecord(r), IsOk());
  }

  base::Mutex opened_mu;
  std::vector<std::string> opened;
  tasks::ui::TasksService service(&page_world.resolver, nullptr, dispatcher.Emitter(),
                                  {.open = [&](const std::string& url) {
                                    base::MutexLock lock(opened_mu);
                                    opened.push_back(url);
                                    return base::Error();
                                  }});
  // The host file browser over the Profile's home, with one folder that was there before.
  const std::string home = world.root + "/home";
  std::filesystem::create_directories(home + "/picked/kept");
  domain::fileselection::Selector selector{domain::fileselection::NewHostFilesystemScope(home), {}};
  domain::fileselection::ui::FileSelectionService files{&selector, nullptr, nullptr};
  pages::TailnetStandIn node;
  webapp::host::HostOptions options = pages::PageOptions();
  options.services.push_back(pages::OrdinaryLifecycle());
  options.services.push_back(profiles::ui::ProfilesBinding().For(page_world.profiles_service));
  options.services.push_back(domain::fileselection::ui::FileSelectionBinding().For(files));
  options.services.push_back(tasks::ui::TasksBinding().For(service));
  options.dispatcher = &dispatcher;
  node.Serve(options);
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            pages::WindowPage page(host, window);
            page.Open("tasks", "#tasks-new");
            page.Run(kHelpers);

            // A weekly Task, with the preview of its next run; a missing name stands at its field.
            page.Click("#tasks-new");
            page.Run("__pt.type('task-form-prompt', 'Summarise the reports of the week.')");
            page.Click("#task-form-scheduled");
            page.Wait("__pt.text('task-form-preview').startsWith('Next run ')", "true");
            page.Click("#task-form-weekday-3");
            page.Click("#task-form-save");
            page.Wait("__pt.text('task-form-name-error')", "\"Give this Task a name.\"");
            page.Run("__pt.type('task-form-name', 'Weekly report')");
            page.Click("#task-form-save");
            page.Wait("__pt.text('tasks-status')", "\"Created Weekly report.\"");
            std::vector<tasks::CheckedTask> all = MUST(tasks_owner.List(""));
            ASSERT_EQ(all.size(), 2u);
            const tasks::Task made = all.back().task.name == "Weekly report" ? all.back().task : all.front().task;
            ASSERT_TRUE(made.schedule.has_value());
            EXPECT_EQ(made.schedule->kind, "weekly");
            EXPECT_EQ(made.schedule->weekly.weekdays, (tasks::Weekdays{1, 3}));

            // Into the Group, by dragging, once the list shows the new Task (it follows the
            // status line by a change event).
            page.Wait("!!__pt.task('Weekly report')", "true");
            page.Run("__pt.drag(__pt.task('Weekly report'), document.querySelector(\"[data-group='" + reports.id +
                     "'] h3\"))");
            page.Wait("!!document.querySelector(\"[data-group='" + reports.id + "'] [data-name='Weekly report']\")",
                      "true");

            // Started: the run goes through, and its record is unread until it is opened.
            page.Run("__pt.task('Weekly report').querySelector('.tasks-start').click()");
            page.Wait("__pt.text('tasks-status')", "\"Started Weekly report.\"");
            page.Wait(
                "(() => { const r = [...document.querySelectorAll('.tasks-run-row')].find((e) => "
                "e.textContent.includes('Weekly report')); return r ? r.dataset.status + ' ' + "
                "r.classList.contains('unread') "
                ": ''; })()",
                "\"succeeded true\"");
            page.Run(
                "[...document.querySelectorAll('.tasks-run-row')].find((e) => e.textContent.includes('Weekly "
                "report')).querySelector('button').click()");
            page.Wait("!!__pt.el('task-run-view')", "true");
            page.Click("#task-run-back");
            page.Wait(
                "[...document.querySelectorAll('.tasks-run-row')].find((e) => e.textContent.includes('Weekly "
                "report'))?.classList.contains('unread')",
                "false");

            // The earlier run: its missed starts, its reply, and its folder opened by the desktop.
            page.Run("document.querySelector(\".tasks-run-row[data-id='run_earlier'] button\").click()");
            page.Wait("__pt.text('task-run-missed')", "\"3 missed starts, caught up\"");
            // The run's folder by the Task and the run's time; where it is on disk waits behind a
            // disclosure.
            page.Wait("__pt.text('task-run-links').startsWith('Folder of the run of “Inbox digest” on ')", "true");
            page.Wait("__pt.text('task-run-links').includes('outputs/digest')", "false");
            page.Wait("__pt.el('task-run-link-paths').open", "false");
            page.Wait("__pt.text('task-run-link-paths').includes(" + base::json::Marshal(out).value() + ")", "true");
            page.Click("#task-run-open-folder");
            EXPECT_TRUE(base::testing::Eventually([&] {
              base::MutexLock lock(opened_mu);
              return opened == std::vector<std::string>{"file://" + out};
            }));
            page.Screenshot("tasks-page-run");
            page.Click("#task-run-back");

            // A bulk delete, after its impact.
            page.Run("__pt.task('Weekly report').querySelector('input[type=checkbox]').click()");
            page.Click("#tasks-bulk-delete");
            page.Wait("__pt.text('tasks-bulk-impact').includes('1 run record')", "true");
            page.Screenshot("tasks-page");
            page.Click("#tasks-bulk-delete-confirm");
            page.Wait("__pt.text('tasks-status')", "\"Deleted 1 Task.\"");
            page.Wait("!!__pt.task('Weekly report')", "false");
            EXPECT_EQ(MUST(tasks_owner.List("")).size(), 1u);

            if (auto why = pages::ChromiumSkipReason()) {
              std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
              return;
            }
            ASSERT_NE(node.WaitForPort(), 0);
            pages::ScriptRun chromium =
                node.RunScript("src/app/tests/testdata/tasks_page.js", {pages::OutputPath("tasks-page-chromium.png")});
            EXPECT_TRUE(chromium.passed()) << chromium.log;
            {
              base::MutexLock lock(opened_mu);
              EXPECT_EQ(opened.size(), 1u);  // the browser opened nothing
            }
            // The Task made in the browser writes its runs into the folder chosen there; the
            // folders made, renamed and deleted in the dialog are gone, the one there before stays.
            bool found = false;
            for (const tasks::CheckedTask& c : MUST(tasks_owner.List(""))) {
              if (c.task.name != "Browser output") continue;
              found = true;
              EXPECT_EQ(c.task.output_destination.kind, "folder");
              EXPECT_EQ(c.task.output_destination.path, std::filesystem::canonical(home + "/picked/Out").string());
            }
            EXPECT_TRUE(found);
            EXPECT_TRUE(std::filesystem::is_directory(home + "/picked/kept"));
            EXPECT_FALSE(std::filesystem::exists(home + "/picked/Reports"));
            EXPECT_FALSE(std::filesystem::exists(home + "/picked/Weekly reports"));
            EXPECT_FALSE(std::filesystem::exists(home + "/picked/a"));
            // The browser's run reached this window too.
            page.Wait(
                "[...document.querySelectorAll('.tasks-run-row')].filter((e) => "
                "e.textContent.includes('Inbox digest')).length",
                "2");
          }),
      IsOk());
}

// A Group renamed on the page (its name kept by a Store opened afresh, as after a restart), a
// damaged Group repaired by renaming it, and the run history of three days narrowed to one
// (a custom range in the window, "Today" and "Last 7 days" in chromium).
// On a full disk a Task that cannot start says so in a sentence, with the error chain behind
// Details.
TEST(TasksPageTest, AStartOnAFullDiskReadsAsASentence) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  TasksPageWorld page_world;
  ASSERT_THAT(page_world.started, IsOk());
  MUST(page_world.tasks_owner.Create(page_world.world.NewDraft("Inbox digest")));
  tasks::ui::TasksService service(&page_world.resolver, nullptr, page_world.dispatcher.Emitter(), {});
  EXPECT_THAT(pages::RunWindow(page_world.Options(service),
                               [&](webapp::host::Host& host, webapp::gui::Window& window) {
                                 pages::WindowPage page(host, window);
                                 page.Open("tasks", "#tasks-new");
                                 page.Run(kHelpers);
                                 page.Wait("!!__pt.task('Inbox digest')", "true");
                                 // A first run while the disk has room: the limit below holds for every file of
                                 // this process, the window's own included, so it stands only around one call.
                                 page.Run("__pt.task('Inbox digest').querySelector('.tasks-start').click()");
                                 page.Wait("__pt.text('tasks-status')", "\"Started Inbox digest.\"");
                                 page.Wait("document.querySelector('.tasks-run-row')?.dataset.status ?? ''",
                                           "\"succeeded\"");
                                 {
                                   base::testing::FilesCannotGrow full;
                                   EXPECT_THAT(webapp::gui::testing::Eval(
                                                   host.app(), window,
                                                   "__pt.task('Inbox digest').querySelector('.tasks-start').click()")
                                                   .error(),
                                               IsOk());
                                   EXPECT_EQ(webapp::gui::testing::WaitForValue(
                                                 host.app(), window, "__pt.text('tasks-error')",
                                                 "\"The disk is full: the Task could not start.\"")
                                                 .value_or("?"),
                                             "\"The disk is full: the Task could not start.\"");
                                 }
                                 page.Wait("__pt.text('tasks-error-detail').includes('file too large')", "true");
                                 page.Click("#tasks-error-detail summary");
                                 page.Screenshot("tasks-page-disk-full");
                               }),
              IsOk());
}

TEST(TasksPageTest, RenameGroupsAndNarrowRunsByDayInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  TasksPageWorld page_world;
  ASSERT_THAT(page_world.started, IsOk());
  tasks::testing::TaskWorld& world = page_world.world;
  tasks::Owner& tasks_owner = page_world.tasks_owner;
  tasks::TaskGroup reports = MUST(tasks_owner.CreateGroup("Reports"));
  // A Group whose file was damaged by hand: its name is gone.
  tasks::TaskGroup damaged = MUST(tasks_owner.CreateGroup("Old notes"));
  base::testing::WriteFileOrDie(world.root + "/task-groups/" + damaged.id + "/group.json",
                                "{\"id\": \"" + damaged.id + "\", \"name\": \"  \"}\n");
  tasks::Task digest = MUST(tasks_owner.Create(world.NewDraft("Inbox digest")));
  // One run today, one yesterday and one the day before, each at noon of its day.
  const auto local_noon = [&](int days_back) {
    std::time_t t = static_cast<std::time_t>(world.Now() / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    tm.tm_mday -= days_back;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
  };
  for (int back = 0; back < 3; ++back) {
    tasks::RunRecord r;
    r.id = "run_day" + std::to_string(back);
    r.task_id = digest.id;
    r.task_name = digest.name;
    r.agent_id = "main";
    r.status = std::string(tasks::kRunSucceeded);
    r.origin = {std::string(tasks::kOriginOnDemand), local_noon(back), "manual"};
    r.final_response = "Digest of day " + std::to_string(back);
    r.created_at = r.completed_at = local_noon(back);
    ASSERT_THAT(world.store->SaveRunRecord(r), IsOk());
  }

  webapp::events::HostEventDispatcher& dispatcher = page_world.dispatcher;
  tasks::ui::TasksService service(&page_world.resolver, nullptr, dispatcher.Emitter());
  pages::TailnetStandIn node;
  webapp::host::HostOptions options = page_world.Options(service);
  node.Serve(options);
  const auto group_names = [&] {
    std::unique_ptr<tasks::Store> fresh = MUST(tasks::NewProfileStore("default", world.root));
    std::map<std::string, std::string> out;
    for (const auto& [id, g] : MUST(fresh->ListGroups())) out[id] = g.name;
    return out;
  };
  const std::string group = "document.querySelector(\"[data-group='" + reports.id + "']";
  const std::string broken = "document.querySelector(\"[data-group='" + damaged.id + "']";
  const std::string shown_runs = "[...document.querySelectorAll('.tasks-run-row')].map((e) => e.dataset.id).join(' ')";
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            pages::WindowPage page(host, window);
            page.Open("tasks", "#tasks-new");
            page.Run(kHelpers);
            page.Wait(shown_runs, "\"run_day0 run_day1 run_day2\"");

            // A blank name stands at the field; a new one is saved.
            page.Run(group + " .tasks-group-rename\").click()");
            page.Run("__pt.type('tasks-group-rename-name', '  ')");
            page.Click("#tasks-group-rename-save");
            page.Wait("__pt.text('tasks-group-rename-error')", "\"Give the Group a name.\"");
            page.Run("__pt.type('tasks-group-rename-name', 'Weekly reports')");
            page.Click("#tasks-group-rename-save");
            page.Wait("__pt.text('tasks-status')", "\"Renamed the Group Reports to Weekly reports.\"");
            page.Wait(group + "\")?.dataset.name", "\"Weekly reports\"");
            EXPECT_EQ(group_names()[reports.id], "Weekly reports");

            // The damaged Group offers its repair; renamed, it is whole again.
            page.Wait(broken + " .tasks-group-rename\")?.textContent", "\"Rename to repair\"");
            page.Run(broken + " .tasks-group-rename\").click()");
            page.Run("__pt.type('tasks-group-rename-name', 'Notes')");
            page.Click("#tasks-group-rename-save");
            page.Wait("__pt.text('tasks-status')", "\"Repaired the Group Notes.\"");
            page.Wait(broken + " .tasks-group-rename\")?.textContent", "\"Rename\"");
            EXPECT_EQ(group_names()[damaged.id], "Notes");

            // Yesterday alone.
            page.Run(
                "__pt.el('task-runs-when').value = 'custom'; __pt.el('task-runs-when').dispatchEvent(new "
                "Event('change', {bubbles: true}))");
            page.Run(
                "(() => { const d = new Date(); d.setDate(d.getDate() - 1); const v = "
                "`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, "
                "'0')}`; for (const id of ['task-runs-from', 'task-runs-to']) { const e = __pt.el(id); e.value = v; "
                "e.dispatchEvent(new Event('change', {bubbles: true})); } })()");
            page.Wait(shown_runs, "\"run_day1\"");
            page.Screenshot("tasks-page-groups-and-days");
            // A range that ends before it starts says so.
            page.Run(
                "(() => { const e = __pt.el('task-runs-from'); e.value = '2999-01-01'; e.dispatchEvent(new "
                "Event('change', {bubbles: true})); })()");
            page.Wait("__pt.text('task-runs-range-error')", "\"The range ends before it starts.\"");

            if (auto why = pages::ChromiumSkipReason()) {
              std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
              return;
            }
            ASSERT_NE(node.WaitForPort(), 0);
            pages::ScriptRun chromium = node.RunScript("src/app/tests/testdata/tasks_groups_page.js",
                                                       {pages::OutputPath("tasks-groups-chromium.png")});
            EXPECT_TRUE(chromium.passed()) << chromium.log;
            EXPECT_EQ(group_names()[reports.id], "Reports 2026");
            // The window follows the browser's rename.
            page.Wait(group + "\")?.dataset.name", "\"Reports 2026\"");
          }),
      IsOk());
}

// A new schedule of days, weeks or months catches up by default, and the form says what that
// means; one every few minutes or hours does not; a stored Task keeps its own choice.
TEST(TasksPageTest, ANewDailyScheduleCatchesUpAndAnIntervalOneDoesNot) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  TasksPageWorld page_world;
  ASSERT_THAT(page_world.started, IsOk());
  tasks::Owner& tasks_owner = page_world.tasks_owner;
  webapp::events::HostEventDispatcher& dispatcher = page_world.dispatcher;
  tasks::ui::TasksService service(&page_world.resolver, nullptr, dispatcher.Emitter(), {});
  webapp::host::HostOptions options = page_world.Options(service);
  auto saved = [&](const std::string& name) {
    for (const tasks::CheckedTask& c : MUST(tasks_owner.List(""))) {
      if (c.task.name == name) return c.task;
    }
    return tasks::Task{};
  };
  EXPECT_THAT(pages::RunWindow(std::move(options),
                               [&](webapp::host::Host& host, webapp::gui::Window& window) {
                                 pages::WindowPage page(host, window);
                                 page.Open("tasks", "#tasks-new");
                                 page.Run(kHelpers);
                                 page.Run(R"(
window.__pt.pick = (id, v) => { const e = document.getElementById(id); e.value = v;
  e.dispatchEvent(new Event('change', {bubbles: true})); return 1; };
window.__pt.caught = () => document.getElementById('task-form-catch-up').checked;
1)");
                                 auto make = [&](const std::string& name, const std::string& unit, const char* want) {
                                   page.Click("#tasks-new");
                                   page.Run("__pt.type('task-form-name', '" + name + "')");
                                   page.Run("__pt.type('task-form-prompt', 'Sort the inbox.')");
                                   page.Click("#task-form-scheduled");
                                   page.Wait("__pt.text('task-form-preview').startsWith('Next run ')", "true");
                                   page.Wait("__pt.caught()", "true");  // the weekly default
                                   page.Wait(
                                       "__pt.text('task-form-catch-up-hint').trim()",
                                       "\"If Tarnwick is closed or asleep at the time, run once when it is back\"");
                                   page.Run("__pt.pick('task-form-schedule-kind', 'interval')");
                                   page.Wait("__pt.caught()", "false");  // every hour
                                   page.Run("__pt.pick('task-form-interval-unit', '" + unit + "')");
                                   page.Wait("__pt.caught()", want);
                                   if (unit == "days") {
                                     page.Run("__pt.el('task-form-schedule-editor').scrollIntoView({block: 'center'})");
                                     page.Screenshot("tasks-page-daily-catch-up");
                                   }
                                   page.Click("#task-form-save");
                                   page.Wait("__pt.text('tasks-status')", "\"Created " + name + ".\"");
                                 };
                                 make("Daily digest", "days", "true");
                                 make("Inbox sweep", "minutes", "false");
                                 tasks::Task daily = saved("Daily digest");
                                 ASSERT_TRUE(daily.schedule.has_value());
                                 EXPECT_EQ(daily.schedule->interval, (tasks::ScheduleInterval{1, "days"}));
                                 EXPECT_TRUE(daily.schedule->catch_up);
                                 tasks::Task sweep = saved("Inbox sweep");
                                 ASSERT_TRUE(sweep.schedule.has_value());
                                 EXPECT_FALSE(sweep.schedule->catch_up);
                                 // Counted from its save, the sweep falls due between two of the Scheduler's
                                 // minutely passes and starts at the later one: that is the time shown.
                                 const int64_t due = sweep.schedule->next_run_at;
                                 const int64_t start = (due + 59'999) / 60'000 * 60'000;
                                 page.Wait(
                                     "Number(__pt.task('Inbox sweep')?.querySelector('.tasks-next')?.dataset.at ?? 0)",
                                     std::to_string(start));

                                 // A stored schedule keeps its choice when its unit changes.
                                 page.Wait("!!__pt.task('Inbox sweep')", "true");
                                 page.Run("__pt.task('Inbox sweep').querySelector('.tasks-task-open').click()");
                                 page.Wait("!!__pt.el('task-form-interval-unit')", "true");
                                 page.Run("__pt.pick('task-form-interval-unit', 'days')");
                                 page.Wait("__pt.el('task-form-interval-unit').value", "\"days\"");
                                 page.Wait("__pt.caught()", "false");
                               }),
              IsOk());
}

// The permission pickers follow the CLIs turned on: with Claude Code on and Codex off, a new
// Task offers Claude Code's alone; a Task that chose a Codex mode while Codex was on shows that
// choice in a sentence and keeps it when it is saved again.
TEST(TasksPageTest, PermissionPickersOnlyForTheCLIsThatAreOn) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  TasksPageWorld page_world;
  ASSERT_THAT(page_world.started, IsOk());
  tasks::Owner& tasks_owner = page_world.tasks_owner;
  tasks::Draft draft = page_world.world.NewDraft("Read the logs");
  draft.permission_modes = std::map<std::string, std::string>{{"codex", "read-only"}};
  const tasks::Task stored = MUST(tasks_owner.Create(draft));

  // What the Agents and AI tools services tell the page: both CLIs' modes, and which CLI is on.
  std::vector<domain::agents::PermissionControl> controls;
  for (const char* cli : {"claude", "codex"}) controls.push_back(*domain::agents::PermissionControlFor(cli, "", ""));
  const std::string defaults = "{\"permissions\":" + MUST(base::json::Marshal(controls)) + "}";
  webapp::runtime::Service agents_service;
  agents_service.name = "agents.AgentsService";
  agents_service.methods.emplace_back(
      "GetAgentDefaultsConfiguration",
      [defaults](const base::Context&, const base::json::Value&) { return base::json::Parse(defaults); });
  webapp::runtime::Service setup_service;
  setup_service.name = "providers.SetupService";
  setup_service.methods.emplace_back("LastVersions", [](const base::Context&, const base::json::Value&) {
    return base::json::Parse(R"([{"cli":"claude","enabled":true},{"cli":"codex","enabled":false}])");
  });

  tasks::ui::TasksService service(&page_world.resolver, nullptr, page_world.dispatcher.Emitter(), {});
  std::vector<webapp::runtime::Service> more;
  more.push_back(std::move(agents_service));
  more.push_back(std::move(setup_service));
  webapp::host::HostOptions options = page_world.Options(service, std::move(more));
  const std::string pickers =
      "[...document.querySelectorAll('#task-form-permissions select')].map((e) => e.id).join(' ')";
  const std::string kept = "__pt.text('task-form-permissions')";
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            pages::WindowPage page(host, window);
            page.Open("tasks", "#tasks-new");
            page.Run(kHelpers);

            page.Click("#tasks-new");
            page.Wait(pickers, "\"task-form-permission-claude\"");
            page.Wait("document.querySelectorAll('.tasks-permission-off').length", "0");
            page.Click("#task-form-cancel");

            page.Wait("!!__pt.task('Read the logs')", "true");
            page.Run("__pt.task('Read the logs').querySelector('.tasks-task-open').click()");
            page.Wait(pickers, "\"task-form-permission-claude\"");
            page.Wait(
                kept + ".includes('Codex is turned off in Settings. This Task keeps its choice for it, “Read Only”')",
                "true");
            page.Run("__pt.el('task-form-permissions').scrollIntoView({block: 'center'})");
            page.Screenshot("tasks-page-permission-kept");
            page.Click("#task-form-save");
            page.Wait("__pt.text('tasks-status')", "\"Saved Read the logs.\"");
            EXPECT_EQ(MUST(tasks_owner.Get(stored.id)).task.permission_modes,
                      (std::map<std::string, std::string>{{"codex", "read-only"}}));
          }),
      IsOk());
}

}  // namespace
}  // namespace app
