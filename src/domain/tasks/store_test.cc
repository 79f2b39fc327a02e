/*
 * Runs the Profile's Task store against real files in a temporary folder and checks both what it
 * returns and the bytes it leaves on disk. Tests start from a Fixture, which joins a fresh folder,
 * a pinned time zone and a settable clock to one Store. Some go in through Create or Update and
 * then read task.json back; others write task.json by hand and ask Get or List what they make of
 * it. A damaged file comes back as a Task with a "broken" report and reasons, while a bad id, a
 * missing Task or a refused change comes back as an error.
 */
#include "domain/tasks/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/schedule.h"
#include "platform/filestore/filestore.h"

namespace domain::tasks {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Members are destroyed in reverse order, so the Store goes before the time zone is restored and
// before the folder it works in is removed. Keep `store` last when adding members.
struct Fixture {
  base::testing::TempDir dir;
  ScopedEnv tz{"TZ", "UTC"};
  int64_t now = 1'736'000'000'000;
  std::unique_ptr<Store> store;

  // A caller's own `now` hook wins. A test that passes other hooks, such as `id_fn`, still gets
  // the fixture's clock because the gap is filled here, before the hooks are moved into the Store.
  explicit Fixture(StoreHooks hooks = {}) {
    // The lambda holds `this` and reads `now` at each call, so `f.now += 1000` moves the Store's
    // time at once. It also ties the Store to this object's address, so a Fixture must stay where
    // it was built.
    if (!hooks.now) hooks.now = [this] { return now; };
    store = MUST(NewProfileStore("p1", dir.path(), std::move(hooks)));
  }
  // `rest` brings its own leading slash: Tasks("/task_a") ends in tasks/task_a, and an empty
  // `rest` gives the tasks folder itself.
  std::string Tasks(std::string_view rest = "") const { return dir.Join("tasks") + std::string(rest); }
};

// The least that Create accepts: name, agent and prompt, with the other fields left at their
// defaults. Tests change one field from here, so an error can be put down to that change.
Draft MakeDraft(std::string name) {
  Draft d;
  d.name = std::move(name);
  d.agent_id = "main";
  d.prompt = "Summarise the inbox";
  return d;
}

// `created` defaults to 0, so records made without it tie on creation time and cannot be told
// apart by age.
RunRecord MakeRun(std::string task_id, std::string id, std::string status, int64_t created = 0) {
  RunRecord r;
  r.task_id = std::move(task_id);
  r.id = std::move(id);
  r.status = std::move(status);
  r.created_at = created;
  return r;
}

// The table fixes the rule for ids: lower-case letters, digits, "_" and "-", starting with a
// letter or digit, 1 to 64 bytes long. The 64 and 65 letter cases sit on either side of the limit.
TEST(ValidTaskIDTest, Rule) {
  const struct {
    std::string id;
    bool valid;
  } kCases[] = {
      {"task_0123456789abcdef", true},
      {"0-a_b", true},
      {"a", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"Task_1", false},
      {"a.b", false},
      {"-x", false},
      {"_x", false},
      {"", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"ä", false},
      {std::string("x\0y", 3), false},
  };
  // The case holding a NUL gives std::string its length of 3. Without it the literal would end at
  // the NUL and the valid id "x" would be tested instead.
  for (const auto& c : kCases) EXPECT_EQ(ValidTaskID(c.id), c.valid) << c.id;
  // MatchesRegex must match the whole string, so this also pins the length at exactly 16 hex
  // digits after the prefix.
  EXPECT_THAT(MUST(RandomTaskID()), ::testing::MatchesRegex("task_[0-9a-f]{16}"));
  EXPECT_THAT(MUST(RandomRunID()), ::testing::MatchesRegex("run_[0-9a-f]{16}"));
  // Group ids take hex digits in either case, unlike the generated Task ids. The two refusals
  // below have a non-hex "g" as the sixteenth digit, and one digit too few (15).
  EXPECT_TRUE(ValidTaskGroupID("group_0123456789ABCDEF"));
  EXPECT_FALSE(ValidTaskGroupID("group_0123456789abcdeg"));
  EXPECT_FALSE(ValidTaskGroupID("group_0123456789abcde"));
}

TEST(TaskStoreTest, CreateWritesTheRecordInKeyOrder) {
  Fixture f;
  Draft d = MakeDraft("  Morning digest ");
  // A source with neither kind nor path counts as an empty row and is dropped. One with a path but
  // no kind is an error, as DraftNormalisationOrder shows.
  d.input_sources = {{"", ""}, {"file", "/tmp/a.txt"}};
  // The path has no meaning for the "default" kind, so it is dropped and the expected text below
  // has no "path" under outputDestination.
  d.output_destination = {"default", "/ignored"};
  // A blank mode means no choice. It is removed, which empties the map, and an empty map leaves no
  // permissionModes key in the file.
  d.permission_modes = std::map<std::string, std::string>{{"claude", " "}};
  Task t = MUST(f.store->Create(d));
  EXPECT_THAT(t.id, ::testing::MatchesRegex("task_[0-9a-f]{16}"));
  std::string text = ReadFileOrDie(f.Tasks("/" + t.id + "/task.json"));
  // The whole file is compared, so key order, two-space indent and the final newline all count.
  // Doubled braces are fmt's escape for a single one. A disabled schedule writes scheduleEnabled
  // as false and no "schedule" key.
  EXPECT_EQ(text, fmt::format(R"({{
  "profileId": "p1",
  "id": "{}",
  "name": "Morning digest",
  "agentId": "main",
  "prompt": "Summarise the inbox",
  "contextPreload": "none",
  "inputSources": [
    {{
      "kind": "file",
      "path": "/tmp/a.txt"
    }}
  ],
  "outputDestination": {{
    "kind": "default"
  }},
  "scheduleEnabled": false,
  "createdAt": {},
  "updatedAt": {}
}}
)",
                              t.id, f.now, f.now));
  struct stat st {};
  ASSERT_EQ(::stat(f.Tasks("/" + t.id + "/task.json").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permission bits, so an extra bit
  // would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  CheckedTask got = MUST(f.store->Get(t.id));
  EXPECT_EQ(got.report.status, "healthy");
  // Comparing the Task that was read with the one Create returned shows that Create hands back the
  // normalised values, not the draft as typed.
  EXPECT_EQ(got.task, t);
}

// The schedule here is of kind "interval", and its unused weekly part is still written, with an
// absent weekday list as null rather than [].
TEST(TaskStoreTest, WeeklyScheduleWritesNullWeekdaysForUnusedKind) {
  Fixture f;
  Draft d = MakeDraft("Hourly");
  d.schedule_enabled = true;
  Schedule s;
  s.kind = "interval";
  s.interval = {1, "hours"};
  d.schedule = s;
  Task t = MUST(f.store->Create(d));
  std::string text = ReadFileOrDie(f.Tasks("/" + t.id + "/task.json"));
  EXPECT_THAT(text, HasSubstr("\"weekdays\": null"));
  // The draft sets no anchor, so the Store takes the current time. One hour is 3'600'000 ms, which
  // puts the first run at 1'736'000'000'000 + 3'600'000 = 1'736'003'600'000.
  EXPECT_THAT(text, HasSubstr(fmt::format("\"anchorAt\": {}", f.now)));
  EXPECT_THAT(text, HasSubstr(fmt::format("\"nextRunAt\": {}", f.now + 3'600'000)));
  EXPECT_THAT(text, HasSubstr(fmt::format("\"lastCheckedAt\": {}", f.now)));
  // Nothing has been dispatched yet, and that is shown by leaving the key out, not by writing 0.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("lastDispatchedAt")));
}

// Several cases break two rules at once, and the expected error tells which is checked first:
// name, agent, prompt, then preload, sources, output and schedule. Moving a check in the Store
// changes the message a user sees, and fails here.
TEST(TaskStoreTest, DraftNormalisationOrder) {
  // Fixes what "~" expands to, so the expected paths can be written out in full.
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* name;
    std::function<void(Draft&)> change;
    const char* error;  // nullptr: accepted
    std::function<void(const Task&)> check;
  };
  const Case kCases[] = {
      {"name first",
       [](Draft& d) {
         // Both fields are bad, but the name's error must be the one returned. A name of blanks
         // counts as missing.
         d.name = " ";
         d.agent_id = "";
       },
       "tasks: task name required", nullptr},
      {"agent before prompt",
       [](Draft& d) {
         d.agent_id = " ";
         d.prompt = "";
       },
       "tasks: task agent required", nullptr},
      {"prompt", [](Draft& d) { d.prompt = "\t"; }, "tasks: task prompt required", nullptr},
      {"preload in capitals", [](Draft& d) { d.context_preload = "Rich"; }, "tasks: invalid context preload \"Rich\"",
       nullptr},
      {"preload before sources",
       [](Draft& d) {
         d.context_preload = "x";
         d.input_sources = {{"disk", "/a"}};
       },
       "tasks: invalid context preload \"x\"", nullptr},
      {"source kind with a path",
       [](Draft& d) {
         d.input_sources = {{"", "/a"}};
       },
       "tasks: invalid input source kind \"\"", nullptr},
      {"source without a path",
       [](Draft& d) {
         d.input_sources = {{"file", ""}};
       },
       "tasks: input source path required", nullptr},
      {"sources before output",
       [](Draft& d) {
         d.input_sources = {{"x", "/a"}};
         d.output_destination = {"cloud", ""};
       },
       "tasks: invalid input source kind \"x\"", nullptr},
      {"output kind",
       [](Draft& d) {
         d.output_destination = {"cloud", ""};
       },
       "tasks: invalid output destination kind \"cloud\"", nullptr},
      {"output folder empty",
       [](Draft& d) {
         d.output_destination = {"folder", ""};
       },
       "tasks: output destination path required", nullptr},
      {"output of another user",
       [](Draft& d) {
         // Only the current user's home is expanded; "~bob/x" is refused instead of being taken as
         // a folder called "~bob".
         d.output_destination = {"folder", "~bob/x"};
       },
       "tasks: unsupported home-relative output path \"~bob/x\"", nullptr},
      {"output before schedule",
       [](Draft& d) {
         d.output_destination = {"cloud", ""};
         d.schedule_enabled = true;
       },
       "tasks: invalid output destination kind \"cloud\"", nullptr},
      {"schedule missing", [](Draft& d) { d.schedule_enabled = true; },
       "tasks: schedule required when schedule is enabled", nullptr},
      {"schedule checked",
       [](Draft& d) {
         d.schedule_enabled = true;
         // The weekly part keeps its defaults, so the interval check is the one that fails. It
         // shows that an enabled schedule is validated in Create, not just tested for presence.
         d.schedule = Schedule{.kind = "weekly"};
       },
       "tasks: weekly schedule interval must be greater than zero", nullptr},
      {"permission mode",
       [](Draft& d) {
         d.permission_modes = std::map<std::string, std::string>{{"claude", "yolo"}};
       },
       "tasks: unknown claude permission mode \"yolo\"", nullptr},
      {"home",
       [](Draft& d) {
         d.output_destination = {"folder", "~"};
       },
       nullptr, [](const Task& t) { EXPECT_EQ(t.output_destination.path, "/home/u"); }},
      {"home-relative cleaned",
       [](Draft& d) {
         // "~" becomes /home/u, giving /home/u/a/../b//c/. Cleaning then drops "a/..", the double
         // slash and the trailing slash, which leaves /home/u/b/c.
         d.output_destination = {"folder", "~/a/../b//c/"};
       },
       nullptr, [](const Task& t) { EXPECT_EQ(t.output_destination.path, "/home/u/b/c"); }},
      {"relative to the working folder",
       [](Draft& d) {
         d.output_destination = {"folder", "out/./x"};
       },
       nullptr,
       [](const Task& t) {
         // A relative path is made absolute when the Task is saved, so a later change of working
         // folder does not move its output.
         EXPECT_EQ(t.output_destination.path, std::filesystem::current_path().string() + "/out/x");
       }},
      {"disabled schedule dropped", [](Draft& d) { d.schedule = Schedule{.kind = "bogus"}; }, nullptr,
       [](const Task& t) { EXPECT_FALSE(t.schedule.has_value()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new Store for each case keeps names from clashing and lets the check for an empty tasks
    // folder speak for this case alone.
    Fixture f;
    Draft d = MakeDraft(c.name);
    c.change(d);
    base::Result<Task> got = f.store->Create(d);
    if (c.error != nullptr) {
      EXPECT_THAT(got, ErrorText(c.error));
      // A refused draft must leave no Task folder behind. The tasks folder itself may or may not
      // have been made by then, so both are accepted.
      EXPECT_TRUE(!std::filesystem::exists(f.Tasks()) || std::filesystem::is_empty(f.Tasks()));
    } else {
      ASSERT_THAT(got, IsOk());
      c.check(*got);
    }
  }
}

TEST(TaskStoreTest, NamesAreUniqueAndExact) {
  Fixture f;
  Task a = MUST(f.store->Create(MakeDraft("Digest")));
  // Names are compared after trimming, so the blanks do not make this a new name. Case does count,
  // which is why "digest" is accepted below.
  EXPECT_THAT(f.store->Create(MakeDraft(" Digest ")), ErrorIs(&kErrDuplicateTaskName));
  EXPECT_THAT(f.store->Create(MakeDraft("Digest")),
              ErrorText("tasks: task name already exists in this Profile: \"Digest\""));
  Task b = MUST(f.store->Create(MakeDraft("digest")));
  // A Task may keep its own name on Update; the search for duplicates has to leave out the Task
  // being edited.
  EXPECT_THAT(f.store->Update(a.id, MakeDraft("Digest")), IsOk());
  EXPECT_THAT(f.store->Update(b.id, MakeDraft("Digest")), ErrorIs(&kErrDuplicateTaskName));
}

TEST(TaskStoreTest, IdAllocation) {
  {
    // The generator returns the same id each time, so retrying cannot help. Create has to give up
    // with an error instead of looping without end.
    Fixture f(StoreHooks{.id_fn = [] { return base::Result<std::string>(std::string("task_taken")); }});
    // "{}" is a broken Task, with no name, agent or prompt, yet its folder still holds the id.
    // Create must not reuse it and overwrite the file.
    WriteFileOrDie(f.Tasks("/task_taken/task.json"), "{}");
    EXPECT_THAT(f.store->Create(MakeDraft("x")), ErrorText("tasks: could not allocate task id"));
  }
  {
    // Generated ids pass the same rule as given ones; the capital "T" fails it.
    Fixture f(StoreHooks{.id_fn = [] { return base::Result<std::string>(std::string("Task_1")); }});
    EXPECT_THAT(f.store->Create(MakeDraft("x")), ErrorText("tasks: invalid task id: generated \"Task_1\""));
    EXPECT_THAT(f.store->Create(MakeDraft("x")), ErrorIs(&kErrInvalidTaskID));
  }
}

// What a save writes and what a read makes of a file another program wrote.
TEST(TaskStoreTest, SaveAgainstRead) {
  // An empty `check` means that the status and reasons are all the case is about.
  struct Case {
    const char* name;
    std::string task_json;  // in folder task_a
    std::string status;
    std::vector<std::string> reasons;
    std::function<void(const Task&)> check;
  };
  const std::string kSchedule =
      R"("schedule": {"kind": "interval", "interval": {"every": 5, "unit": "minutes"}, "anchorAt": 1000})";
  const Case kCases[] = {
      {"sparse file gets its defaults",
       R"({"name": "n", "agentId": "a", "prompt": "p"})",
       "healthy",
       {},
       [](const Task& t) {
         // The file names neither id nor Profile. The id comes from the folder and the Profile
         // from the Store, so a folder copied in from elsewhere belongs to the Profile that reads
         // it.
         EXPECT_EQ(t.id, "task_a");
         EXPECT_EQ(t.profile_id, "p1");
         EXPECT_EQ(t.context_preload, "none");
         EXPECT_EQ(t.output_destination.kind, "default");
         EXPECT_TRUE(t.input_sources.empty());
       }},
      {"blanks pass unread",
       R"({"name": " ", "agentId": " ", "prompt": " ", "inputSources": null})",
       "healthy",
       {},
       nullptr},
      {"copied from another Profile",
       R"({"profileId": "other", "name": "n", "agentId": "a", "prompt": "p"})",
       "healthy",
       {},
       [](const Task& t) { EXPECT_EQ(t.profile_id, "p1"); }},
      {"bad group dropped",
       R"({"name": "n", "agentId": "a", "prompt": "p", "group": "group_xyz"})",
       "healthy",
       {},
       [](const Task& t) { EXPECT_EQ(t.group_id, ""); }},
      {"good group kept",
       R"({"name": "n", "agentId": "a", "prompt": "p", "group": "group_00112233445566AA"})",
       "healthy",
       {},
       [](const Task& t) { EXPECT_EQ(t.group_id, "group_00112233445566AA"); }},
      {"schedule of a disabled Task ignored",
       R"({"name": "n", "agentId": "a", "prompt": "p", )" + kSchedule + "}",
       "healthy",
       {},
       [](const Task& t) { EXPECT_FALSE(t.schedule); }},
      {"enabled without schedule",
       R"({"name": "n", "agentId": "a", "prompt": "p", "scheduleEnabled": true})",
       "broken",
       {"task schedule enabled but schedule missing"},
       nullptr},
      {"anchor 0 on disk",
       R"({"name": "n", "agentId": "a", "prompt": "p", "scheduleEnabled": true, "schedule": {"kind": "interval", "interval": {"every": 5, "unit": "minutes"}, "anchorAt": 0}})",
       "broken",
       {"tasks: schedule anchor required"},
       nullptr},
      {"enabled schedule normalised",
       R"({"name": "n", "agentId": "a", "prompt": "p", "scheduleEnabled": true, "schedule": {"kind": " interval ", "interval": {"every": 5, "unit": "minutes "}, "anchorAt": 1000}})",
       "healthy",
       {},
       [](const Task& t) { EXPECT_EQ(t.schedule->interval.unit, "minutes"); }},
      {"id of another folder",
       R"({"id": "task_b", "name": "n", "agentId": "a", "prompt": "p"})",
       "broken",
       {"task id \"task_b\" does not match directory \"task_a\""},
       [](const Task& t) { EXPECT_EQ(t.id, "task_a"); }},
      {"every missing field, in order",
       R"({"contextPreload": "huge"})",
       "broken",
       {"task name missing", "task agent missing", "task prompt missing", "task context preload \"huge\" is invalid"},
       nullptr},
      {"empty", "", "broken", {"task.json unreadable: EOF"}, nullptr},
      {"cut", R"({"name": "n")", "broken", {"task.json unreadable: unexpected EOF"}, nullptr},
      {"an array",
       "[]",
       "broken",
       {"task.json unreadable: json: cannot unmarshal array into value of type object"},
       nullptr},
      {"trailing data",
       R"({"name": "n", "agentId": "a", "prompt": "p"} {})",
       "broken",
       {"task.json unreadable: file contains data after JSON record: <nil>"},
       nullptr},
      {"wrong type",
       R"({"name": 5})",
       "broken",
       {"task.json unreadable: json: cannot unmarshal number 5 into field name of type string"},
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteFileOrDie(f.Tasks("/task_a/task.json"), c.task_json);
    // Get succeeds for a broken file as well; the damage is told in the report, so MUST holds for
    // each case here.
    CheckedTask got = MUST(f.store->Get("task_a"));
    EXPECT_EQ(got.report.status, c.status);
    // The vectors are compared in order. For {"contextPreload": "huge"} that means name, agent,
    // prompt, then preload, so a reader sees all the faults at once and in a steady order.
    EXPECT_EQ(got.report.reasons, c.reasons);
    if (c.check) c.check(got.task);
    EXPECT_EQ(ReadFileOrDie(f.Tasks("/task_a/task.json")), c.task_json);  // never rewritten
  }
}

// Files that are no regular file of a sane size are reported, never followed or waited on.
TEST(TaskStoreTest, HostileTaskFiles) {
  Fixture f;
  std::filesystem::create_directories(f.Tasks("/task_dir/task.json"));
  std::filesystem::create_directories(f.Tasks("/task_link"));
  // The link's target is a valid record, so the "broken" status below can come only from task.json
  // being a link, not from its content.
  WriteFileOrDie(f.dir.Join("real.json"), R"({"name": "n", "agentId": "a", "prompt": "p"})");
  std::filesystem::create_symlink(f.dir.Join("real.json"), f.Tasks("/task_link/task.json"));
  std::filesystem::create_directories(f.Tasks("/task_fifo"));
  // Opening a FIFO to read normally waits for a writer, and there is none here. A Store that
  // opened it that way would hang List, and this test with it.
  ASSERT_EQ(::mkfifo(f.Tasks("/task_fifo/task.json").c_str(), 0644), 0);
  std::filesystem::create_directories(f.Tasks("/task_huge"));
  {
    int fd = ::open(f.Tasks("/task_huge/task.json").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file gives it a size of 1 GiB without writing data. That is far above the
    // 16777216-byte limit and costs the test almost nothing.
    ASSERT_EQ(::ftruncate(fd, int64_t{1} << 30), 0);
    ::close(fd);
  }
  std::filesystem::create_directories(f.Tasks("/task_missing"));
  // This folder and the next three have names that fail the id rule. List still reports them, so
  // that a stray folder is seen and not silently passed over.
  std::filesystem::create_directories(f.Tasks("/Task_1"));
  std::filesystem::create_directories(f.Tasks("/a.b"));
  std::filesystem::create_directories(f.Tasks("/-x"));
  std::filesystem::create_directories(f.Tasks("/" + std::string(65, 'a')));
  // A plain file, and below it a link to a folder, are not Task folders at all. Neither may appear
  // in the listing.
  WriteFileOrDie(f.Tasks("/plainfile"), "x");
  std::filesystem::create_directory_symlink(f.Tasks("/task_dir"), f.Tasks("/task_symdir"));

  std::vector<CheckedTask> list = MUST(f.store->List());
  std::map<std::string, std::vector<std::string>> reasons;
  for (const CheckedTask& t : list) {
    EXPECT_EQ(t.report.status, "broken") << t.task.id;
    reasons[t.task.id] = t.report.reasons;
  }
  std::string long_name(65, 'a');
  // The matcher wants exactly these nine keys, which is also what proves that "plainfile" and
  // "task_symdir" were left out.
  EXPECT_THAT(reasons, ::testing::UnorderedElementsAre(
                           ::testing::Key("task_dir"), ::testing::Key("task_link"), ::testing::Key("task_fifo"),
                           ::testing::Key("task_huge"), ::testing::Key("task_missing"), ::testing::Key("Task_1"),
                           ::testing::Key("a.b"), ::testing::Key("-x"), ::testing::Key(long_name)));
  EXPECT_THAT(reasons["task_dir"], ElementsAre(HasSubstr("not a regular file")));
  EXPECT_THAT(reasons["task_link"], ElementsAre(HasSubstr("is a symbolic link")));
  EXPECT_THAT(reasons["task_fifo"], ElementsAre(HasSubstr("not a regular file")));
  EXPECT_THAT(reasons["task_huge"], ElementsAre(HasSubstr("file is larger than 16777216 bytes")));
  EXPECT_THAT(reasons["task_missing"], ElementsAre("task.json missing"));
  EXPECT_THAT(reasons["Task_1"], ElementsAre("task directory name \"Task_1\" is not a valid task id"));
  // List shows this folder as broken, but Get refuses the name itself with an error. An id coming
  // from a caller must pass the rule, which also stops "../x" from leaving the tasks folder.
  EXPECT_THAT(f.store->Get("Task_1"), ErrorIs(&kErrInvalidTaskID));
  EXPECT_THAT(f.store->Get("../x"), ErrorIs(&kErrInvalidTaskID));
  EXPECT_THAT(f.store->Get("task_none"), ErrorText("tasks: not found: task_none"));
}

TEST(TaskStoreTest, ModeZeroTaskFile) {
  // Root is not held back by mode bits, so the read would succeed and the expected reason would
  // not appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of mode 0000";
  Fixture f;
  WriteFileOrDie(f.Tasks("/task_a/task.json"), "{}");
  ::chmod(f.Tasks("/task_a/task.json").c_str(), 0);
  EXPECT_THAT(MUST(f.store->Get("task_a")).report.reasons, ElementsAre(HasSubstr("permission denied")));
}

TEST(TaskStoreTest, ListingOrder) {
  Fixture f;
  WriteFileOrDie(f.Tasks("/t1/task.json"), R"({"name": "b", "agentId": "a", "prompt": "p"})");
  WriteFileOrDie(f.Tasks("/t2/task.json"), R"({"name": "A", "agentId": "a", "prompt": "p"})");
  // With no task.json there is no name to sort by, so the folder's id "c1" takes its place between
  // "b" and "z9".
  std::filesystem::create_directories(f.Tasks("/c1"));
  WriteFileOrDie(f.Tasks("/t3/task.json"), R"({"name": "Émile", "agentId": "a", "prompt": "p"})");
  // Has the same name as t1 and is written after it, so the expected t0 before t1 shows that ties
  // are settled by id, not by age.
  WriteFileOrDie(f.Tasks("/t0/task.json"), R"({"name": "b", "agentId": "a", "prompt": "p"})");
  WriteFileOrDie(f.Tasks("/z9/task.json"), R"({"name": "  ", "agentId": "a", "prompt": "p"})");
  std::vector<std::string> ids;
  for (const CheckedTask& t : MUST(f.store->List())) ids.push_back(t.task.id);
  // a, b (t0 before t1), c1, z9 (blank name: its id), then "é" after every ASCII letter.
  EXPECT_THAT(ids, ElementsAre("t2", "t0", "t1", "c1", "z9", "t3"));
}

TEST(TaskStoreTest, UpdateKeepsIdentityAndModes) {
  Fixture f;
  Draft d = MakeDraft("x");
  d.permission_modes = std::map<std::string, std::string>{{"claude", "auto"}};
  Task t = MUST(f.store->Create(d));
  // The fixture's clock moves on by one second, so that created_at, which must stay, can be told
  // from updated_at, which must follow.
  f.now += 1000;
  // This draft never sets permission_modes, which means "leave as they are". The empty map set
  // further down is a different request: it clears them.
  Draft edit = MakeDraft("y");
  Task u = MUST(f.store->Update(t.id, edit));
  EXPECT_EQ(u.created_at, t.created_at);
  EXPECT_EQ(u.updated_at, t.created_at + 1000);
  EXPECT_EQ(u.permission_modes, t.permission_modes);
  edit.permission_modes = std::map<std::string, std::string>{};
  EXPECT_TRUE(MUST(f.store->Update(t.id, edit)).permission_modes.empty());
  EXPECT_THAT(ReadFileOrDie(f.Tasks("/" + t.id + "/task.json")), ::testing::Not(HasSubstr("permissionModes")));
  EXPECT_THAT(f.store->Update("task_none", edit), ErrorIs(&kErrNotFound));
}

TEST(TaskStoreTest, ActiveRunBlocksUpdateAndDelete) {
  Fixture f;
  Task t = MUST(f.store->Create(MakeDraft("x")));
  ASSERT_THAT(f.store->SaveRunRecord(MakeRun(t.id, "run_b", "running")), IsOk());
  ASSERT_THAT(f.store->SaveRunRecord(MakeRun(t.id, "run_a", "queued")), IsOk());
  // Both runs have created_at 0 and run_b was saved first, yet run_a is named. Neither age nor
  // save order decides which active run is reported.
  EXPECT_THAT(f.store->Delete(t.id), ErrorText("tasks: task has queued or running run: run_a is queued"));
  EXPECT_THAT(f.store->Update(t.id, MakeDraft("y")), ErrorIs(&kErrTaskHasActiveRun));
  EXPECT_EQ(MUST(f.store->Get(t.id)).active_run, (ActiveRun{"run_a", "queued"}));
  EXPECT_EQ(MUST(f.store->List())[0].active_run, (ActiveRun{"run_a", "queued"}));
  // Saving under an id already in use replaces that run's record. Once both runs have ended,
  // nothing blocks the delete.
  ASSERT_THAT(f.store->SaveRunRecord(MakeRun(t.id, "run_a", "succeeded")), IsOk());
  ASSERT_THAT(f.store->SaveRunRecord(MakeRun(t.id, "run_b", "failed")), IsOk());
  EXPECT_THAT(f.store->Delete(t.id), IsOk());
  // The Task's whole folder goes, not just task.json, so a second Delete finds nothing.
  EXPECT_FALSE(std::filesystem::exists(f.Tasks("/" + t.id)));
  EXPECT_THAT(f.store->Delete(t.id), ErrorIs(&kErrNotFound));
}

TEST(TaskStoreTest, WeekStart) {
  Fixture f;
  EXPECT_EQ(f.store->WeekStartsOn(), 1);
  f.store->SetWeekStartsOnFunc([] { return 0; });
  EXPECT_EQ(f.store->WeekStartsOn(), 0);
  // 0 is a valid answer, but 7 and -1 are out of range and fall back to 1, the value used when no
  // function is set.
  f.store->SetWeekStartsOnFunc([] { return 7; });
  EXPECT_EQ(f.store->WeekStartsOn(), 1);
  f.store->SetWeekStartsOnFunc([] { return -1; });
  EXPECT_EQ(f.store->WeekStartsOn(), 1);
  // A null function takes the earlier one away and must not be called.
  f.store->SetWeekStartsOnFunc(nullptr);
  EXPECT_EQ(f.store->WeekStartsOn(), 1);
}

// A Scheduler pass reads a Task, computes the state and saves it; a person's change made in
// between must survive.
TEST(TaskStoreTest, SaveScheduleStateKeepsConcurrentEdits) {
  struct Case {
    const char* name;
    std::function<void(Draft&)> edit;  // between the pass's read and its save; nullptr: none
    bool disable = false;
    bool writes;
  };
  const Case kCases[] = {
      {"unchanged recurrence", nullptr, false, true},
      {"recurrence changed", [](Draft& d) { d.schedule->weekly.time = "10:00"; }, false, false},
      {"catch-up flipped", [](Draft& d) { d.schedule->catch_up = true; }, false, false},
      {"weekdays reordered",
       [](Draft& d) {
         // The same days as {1, 3} in another order. The recurrence is compared as stored, so this
         // counts as an edit and the pass's state is dropped.
         d.schedule->weekly.weekdays = {3, 1};
       },
       false, false},
      {"schedule disabled", nullptr, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Draft d = MakeDraft("x");
    d.schedule_enabled = true;
    Schedule s;
    s.kind = "weekly";
    s.weekly = {1, {1, 3}, "09:00"};
    d.schedule = s;
    Task t = MUST(f.store->Create(d));
    // What the pass would have read. SaveScheduleState compares it with the recurrence on disk at
    // save time to tell whether someone has edited the Task since.
    Schedule from = *MUST(f.store->Get(t.id)).task.schedule;
    if (c.edit || c.disable) {
      f.now += 60'000;
      Draft edit = d;
      if (c.edit) c.edit(edit);
      if (c.disable) edit.schedule_enabled = false;
      MUST(f.store->Update(t.id, edit));
    }
    // Taken after the edit, so any difference later on is the work of SaveScheduleState alone.
    std::string before = ReadFileOrDie(f.Tasks("/" + t.id + "/task.json"));
    Schedule state = from;
    state.last_checked_at = from.last_checked_at + 5;
    // One week on, 7 * 86'400'000 = 604'800'000 ms. Together with the 5 ms above it makes the
    // state differ from the stored one, so a write cannot go unnoticed.
    state.next_run_at = from.next_run_at + 7 * 86'400'000;
    // A stale `from` is not an error: the call returns the Task as it stands on disk, and MUST
    // holds in the cases that write nothing too.
    Task got = MUST(f.store->SaveScheduleState(t.id, from, state));
    std::string after = ReadFileOrDie(f.Tasks("/" + t.id + "/task.json"));
    if (c.writes) {
      EXPECT_EQ(got.schedule->next_run_at, state.next_run_at);
      // updated_at tells when a person last changed the Task, so saving scheduler state leaves it
      // alone.
      EXPECT_EQ(got.updated_at, t.updated_at);
      EXPECT_NE(after, before);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(got, MUST(f.store->Get(t.id)).task);
    }
  }
}

TEST(TaskStoreTest, SaveScheduleStateRefusesBrokenTasks) {
  Fixture f;
  WriteFileOrDie(f.Tasks("/task_a/task.json"), "[");
  // The error carries the reason from the integrity report. Writing state into a record that could
  // not be read would replace the file and lose what is in it.
  EXPECT_THAT(f.store->SaveScheduleState("task_a", Schedule{}, Schedule{}),
              ErrorText("tasks: task definition is broken: task.json unreadable: unexpected EOF"));
  EXPECT_THAT(f.store->SaveScheduleState("Task_A", Schedule{}, Schedule{}), ErrorIs(&kErrInvalidTaskID));
}

}  // namespace
}  // namespace domain::tasks
