// The Task tools through the MCP SDK's own client (tools/npm), over the real tool host and the
// real Tasks Owners of two Profiles: the access table (an Agent or the assistant, its own or
// another Agent's Task or run, its own or another Profile), the texts and records a CLI reads,
// and the refusals. Skipped when Node 22 or the SDK is missing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/tasks/mcp/adapter.h"
#include "domain/tasks/test_world.h"
#include "domain/toolhost/host.h"
#include "domain/toolhost/testing/sdk_client.h"

namespace domain::tasks::mcp {
namespace {

namespace tt = tasks::testing;
using base::testing::IsOk;

// Stands in for the composition root's Profile lookup with a plain map, which the fixture fills
// before the host starts.
class Resolver final : public OwnerResolver {
 public:
  base::Result<std::shared_ptr<Owner>> ResolveTaskOwner(const std::string& profile_id) override {
    if (auto it = owners.find(profile_id); it != owners.end()) return it->second;
    // This text is part of the expected output: the assistant's call for Profile "gone" shows it
    // after the tool's own prefix, so changing it here breaks the comparison.
    return base::Error::New("profiles: unknown Profile " + base::Quote(profile_id));
  }
  std::map<std::string, std::shared_ptr<Owner>> owners;
};

// A Profile whose runs wait for a readiness signal that never comes: every started run stays
// queued.
struct Profile {
  explicit Profile(std::string id) : world("", {}, std::move(id)) {
    // Adds a second Agent beside main, so each Profile can hold a Task or a run that main has no
    // right to.
    world.registry->Put("scout", "Scout");
    OwnerOptions o;
    // The Owner hands this signal to both its Runner and its Scheduler, which is what makes "is
    // queued" a stable answer for the client to read.
    o.readiness_check = never.first.done();
    world.Make(std::move(o));
    // EXPECT and not ASSERT, because a fatal gtest assertion returns from the function and cannot
    // be used in a constructor.
    EXPECT_THAT(world.owner->Start(base::Context::Background()), IsOk());
  }
  // The body runs before the members are destroyed, so the context is canceled while the Owner
  // still exists.
  ~Profile() { never.second(); }
  // The aliasing constructor with an empty owner gives a pointer that is not null but owns
  // nothing. The world alone keeps the Owner alive, so no copy may be used after this Profile is
  // gone.
  std::shared_ptr<Owner> Shared() { return std::shared_ptr<Owner>(std::shared_ptr<Owner>(), world.owner.get()); }
  // Writes a finished run straight to the Store, past the Runner, since started runs stay queued
  // here. The id comes from the Agent alone: "main" gives "run_main", so a second call for the
  // same Agent in one Profile would reuse the id.
  RunRecord SavedRun(const Task& t, std::string agent) {
    RunRecord r;
    // The lambda is called on the spot: it fills r by reference and returns a copy to save, so the
    // record returned below equals the saved one.
    MUST(world.store->SaveRunRecord([&] {
      // Has to come before agent is moved into agent_id below, or the id could lose its suffix.
      r.id = "run_" + agent;
      r.task_id = t.id;
      r.task_name = t.name;
      r.agent_id = std::move(agent);
      // A finished status, so this record is not an active run and the deletion impact can report
      // "active run: none".
      r.status = std::string(kRunSucceeded);
      r.origin = {std::string(kOriginOnDemand), world.Now(), "manual"};
      r.created_at = world.Now();
      r.completed_at = world.Now();
      r.final_response = "All done.";
      return r;
    }()));
    return r;
  }
  // Declared before world, so it is destroyed after it: the context behind the readiness signal
  // outlives the Owner that waits on it.
  std::pair<base::Context, base::CancelFunc> never = base::WithCancel(base::Context::Background());
  tt::TaskWorld world;
};

class SDKClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the test body does not run and host_ stays null.
    if (auto why = toolhost::testing::SDKClientSkipReason()) GTEST_SKIP() << *why;
    // "p1" is the Profile of both turns and "work" is the other one. An id outside this map, such
    // as "gone", takes the resolver's error path.
    resolver_.owners = {{"p1", p1_.Shared()}, {"work", work_.Shared()}};
    toolhost::HostOptions o;
    o.texts = &prompts::mcp::Catalog();
    // The provider keeps a raw pointer to resolver_, which therefore has to outlive the host.
    o.providers = {NewProfileAdapter(&resolver_)};
    host_ = std::make_unique<toolhost::Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
  }
  void TearDown() override {
    // The check covers a skipped SetUp, since gtest still calls TearDown then. The result of Stop
    // is dropped on purpose, as the cast shows.
    if (host_) (void)host_->Stop(base::Context::Background());
  }

  // Registers a turn in p1 and returns the URL the client connects to. The kind decides the rights
  // and the number of tools: "agent" gets ten, "assistant" gets thirteen.
  std::string Register(std::string kind) {
    toolhost::TurnContext t;
    t.profile_id = "p1";
    // Reads kind before it is moved into the turn below. Any kind but "assistant" acts as the
    // Agent main.
    t.agent_id = kind == "assistant" ? "assistant" : "main";
    t.stream = "in-app-default";
    t.turn_id = "trn-1";
    t.kind = std::move(kind);
    return MUST(host_->RegisterTurn(t)).url;
  }

  std::string RunClient(const std::string& fixture) {
    // The script takes its arguments by position: the Agent's URL, the assistant's URL, then the
    // fixture as JSON. A braced list is evaluated from left to right, so the Agent's turn is
    // registered first.
    return toolhost::testing::RunSDKClient("src/domain/tasks/mcp/testdata/task_tools_client.mjs",
                                           {Register("agent"), Register("assistant"), fixture});
  }

  // Member order matters twice. Construction runs downwards, so work_ is the last world made and
  // its HOME is the one in force; destruction runs upwards, so the host goes before the resolver,
  // and the resolver before the Profiles its pointers refer to.
  Profile p1_{"p1"};
  Profile work_{"work"};
  Resolver resolver_;
  std::unique_ptr<toolhost::Host> host_;
};

// One client run covers the whole table because the calls build on each other: the Task made by
// "create" is then updated, deleted and looked up again, and the assistant's part starts from what
// the Agent's part left behind.
TEST_F(SDKClientTest, AccessTableTextsAndRecordsAsACLISeesThem) {
  Owner& owner = *p1_.world.owner;
  // A draft without an Agent belongs to main, as the expected "MINE [main] Mine" shows.
  Task mine = MUST(owner.Create(p1_.world.NewDraft("Mine")));
  Task theirs = MUST(owner.Create(p1_.world.NewDraft("Theirs", "scout")));
  Task work = MUST(work_.world.owner->Create(work_.world.NewDraft("Work task")));
  p1_.SavedRun(mine, "main");
  // Sets Task access and run access apart: main owns the Task, yet may not read this run. It is
  // also why the Agent's own list shows one run while the deletion impact counts two.
  p1_.SavedRun(mine, "scout");  // ran before the Task came to main
  // The home of the last world made: both worlds set HOME.
  std::ofstream(std::string(std::getenv("HOME")) + "/notes.txt") << "notes";
  base::json::Value fixture = base::json::Value::EmptyObject();
  // Maps the real ids, which the test does not know in advance, to the fixed labels that the
  // expected text uses.
  base::json::Value names = base::json::Value::EmptyObject();
  names.Set(mine.id, "MINE");
  names.Set(theirs.id, "THEIRS");
  names.Set(work.id, "WORK");
  fixture.Set("names", std::move(names));
  base::json::Value ids = base::json::Value::EmptyObject();
  ids.Set("mine", mine.id);
  ids.Set("theirs", theirs.id);
  ids.Set("work", work.id);
  // These literals must match the ids SavedRun builds from "main" and "scout".
  ids.Set("runMine", "run_main");
  ids.Set("runScout", "run_scout");
  fixture.Set("ids", std::move(ids));
  // Root and home differ from machine to machine; the expected record shows them as <root> and
  // <home>.
  fixture.Set("root", p1_.world.root);
  fixture.Set("home", std::string(std::getenv("HOME")));
  // Sent in the short form so the record can prove both sides: path holds the expanded file and
  // display_path keeps "~/notes.txt".
  fixture.Set("input", "~/notes.txt");
  std::string out = RunClient(MUST(base::json::Marshal(fixture)));
  // Compares the full output as one string, so the order of calls, the wording and the numbering
  // such as task#1 or group#4 all count. A call added to the script in the middle can renumber the
  // lines after it.
  EXPECT_EQ(
      out,
      R"OUT(agent tools: list_tasks,get_task,list_task_runs,get_task_run,create_task,update_task,delete_task_impact,delete_task,start_task_run,cancel_task_run
run statuses: ["queued","running","succeeded","failed","canceled","skipped"]
units: ["minutes","hours","days"]
update_task hints: {"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false}
list own: ok: 1 task(s):
- MINE [main] Mine
list own id padded: ok: 1 task(s):
- MINE [main] Mine
list other Agent: error: tasks: caller "main" cannot manage tasks owned by "scout"
list turn Profile by id: ok: 1 task(s):
- MINE [main] Mine
list other Profile: error: tasks: Agents manage Tasks only in their own Profile
blank id in other Profile: error: tasks: Agents manage Tasks only in their own Profile
blank id: error: tasks: task id required
get own: ok: Task MINE: Mine.
get other Agent: error: tasks: caller "main" cannot manage task "THEIRS" owned by "scout"
get with ..: error: tasks: invalid task id
get with /: error: tasks: invalid task id
missing id: error: invalid arguments: missing required property "id"
mistyped id: error: invalid arguments: id: got number, want string
own run: ok: Task MINE run run_main is succeeded.
run another Agent ran: error: tasks: caller "main" cannot read task run "run_scout" owned by "scout"
blank run id: error: tasks: task run id required
own runs: ok: 1 task run(s):
- MINE/run_main [main] succeeded created=<time> Mine
runs of another Agent: error: tasks: caller "main" cannot read task runs owned by "scout"
runs of another Agent's Task: ok: No task runs.
runs by an unknown status: error: invalid arguments: status: "lost" is not one of "queued", "running", "succeeded", "failed", "canceled", "skipped"
runs in an empty range: error: time_range requires from or before
runs in a bad range: error: invalid time "soon": use YYYY-MM-DD, today/yesterday/tomorrow, or RFC3339 with an offset and at most millisecond precision
runs since 2000: ok: 1 task run(s):
- MINE/run_main [main] succeeded created=<time> Mine
range: true
runs again: ok: 1 task run(s):
- MINE/run_main [main] succeeded created=<time> Mine
no range: null
create for another Agent: error: tasks: caller "main" cannot manage tasks owned by "scout"
create in another Profile: error: tasks: Agents manage Tasks only in their own Profile
create blank: error: name: Give this Task a name.; prompt: Say what the Agent should do.
create schedule out of range: error: schedule: Choose at least one day of the week.
create schedule without schedule: error: tasks: schedule required when schedule is enabled
create unit outside the enum: error: invalid arguments: schedule.interval.unit: "weeks" is not one of "minutes", "hours", "days"
create: ok: Created task task#1: Fresh.
created: {"task":{"id":"task#1","name":"Fresh","agent_id":"main","agent_name":"Main","prompt":"Do it","context_preload":"none","input_sources":[{"kind":"file","path":"<home>/notes.txt","display_path":"~/notes.txt"}],"output_destination":{"kind":"default"},"default_output_path":"<root>/output/main/tasks/task#1/<run-id>","schedule_enabled":true,"schedule":{"kind":"weekly","interval":{"every":0,"unit":""},"weekly":{"every":1,"weekdays":[1,3],"time":"09:00"},"monthly":{"every":0,"day_of_month":0,"time":""},"anchor_at":"N","anchor_at_local":"<time>"},"post_final_reply_to_chat":false}}
update name null: ok: Updated task task#1: Fresh.
  now: Fresh [main] sources=1 scheduled=true
update agent_id empty: ok: Updated task task#1: Fresh.
  now: Fresh [main] sources=1 scheduled=true
update input_paths empty: ok: Updated task task#1: Fresh.
  now: Fresh [main] sources=0 scheduled=true
update prompt empty: error: prompt: Say what the Agent should do.
update schedule_enabled false: ok: Updated task task#1: Fresh.
  now: Fresh [main] sources=0 scheduled=false
update agent_id of another Agent: error: tasks: caller "main" cannot manage tasks owned by "scout"
update other Agent: error: tasks: caller "main" cannot manage task "THEIRS" owned by "scout"
impact: ok: Task MINE deletion impact: 2 run(s), N bytes on disk, active run: none.
impact other Agent: error: tasks: caller "main" cannot manage task "THEIRS" owned by "scout"
delete wrong case: error: tasks: confirmation_name must exactly match task name "Fresh"
delete with blanks: error: tasks: confirmation_name must exactly match task name "Fresh"
delete other Agent: error: tasks: caller "main" cannot manage task "THEIRS" owned by "scout"
delete: ok: Deleted task task#1.
get deleted: error: tasks: not found: task#1
start: ok: Task MINE run run#1 is queued.
start again: ok: Task MINE run run#1 is queued.
same run: true
start other Agent: error: tasks: caller "main" cannot manage task "THEIRS" owned by "scout"
update while queued, with a Group: error: tasks: task has queued or running run: run#1 is queued
cancel blank run: error: tasks: invalid task run id ""
cancel other Agent: error: tasks: caller "main" cannot manage task "THEIRS" owned by "scout"
cancel: ok: Task MINE run run#1 is canceled.
cancel again: error: tasks: task run run#1 is canceled, not cancellable
group tool: protocol error: MCP error -32602: unknown tool "create_task_group"
assistant tools: list_tasks,get_task,list_task_runs,get_task_run,create_task,update_task,delete_task_impact,delete_task,start_task_run,cancel_task_run,create_task_group,rename_task_group,delete_task_group
list every Agent: ok: 2 task(s):
- MINE [main] Mine
- THEIRS [scout] Theirs
list one Agent: ok: 1 task(s):
- THEIRS [scout] Theirs
list other Profile: ok: 1 task(s):
- WORK [main] Work task
list unknown Profile: error: resolve Profile Tasks: profiles: unknown Profile "gone"
get other Agent: ok: Task THEIRS: Theirs.
get other Profile: ok: Task WORK: Work task.
run another Agent ran: ok: Task MINE run run_scout is succeeded.
create without Agent: error: agentId: Choose the Agent that does this Task.
create in a new Group: ok: Created task task#2: Halvor made.
  group: group#1
create in the Group by other case: ok: Created task task#3: Second.
  group: group#1
groups listed: ok: No tasks.
  groups: {"task_groups":[{"id":"group#2","name":"Queued"},{"id":"group#1","name":"Reports"}],"tasks":[]}
move to Ungrouped: ok: Updated task task#3: Second.
update with a Group while queued: error: tasks: task has queued or running run: run#2 is queued
  after: group group#3, prompt Summarise the inbox
create group: ok: Created Task Group group#4: Weekly.
  record: {"group":{"id":"group#4","name":"Weekly"}}
create group taken: error: name: Another Task Group already uses this name. Choose another.
tasks: a Task Group needs a name no other Task Group uses: another Task Group uses it
rename group: ok: Renamed Task Group group#4 to Weekly reports.
delete unknown group: error: This Task Group no longer exists.
tasks: Task Group not found: group#5
delete group: ok: Deleted Task Group group#4; its Tasks are now Ungrouped.
create in other Profile: ok: Created task task#4: Elsewhere.
list other Profile after: ok: 2 task(s):
- task#4 [main] Elsewhere
- WORK [main] Work task
)OUT");
  // Nothing the refusals named was changed or made.
  EXPECT_EQ(MUST(owner.Get(theirs.id)).task.agent_id, "scout");
  // The Agent's refused update and delete were aimed at this Task, so it must still exist under
  // its old name.
  EXPECT_EQ(MUST(owner.Get(theirs.id)).task.name, "Theirs");
  // Two Tasks: "Work task" from the setup plus "Elsewhere", which the assistant was allowed to
  // create. A third would mean that the Agent's refused create in another Profile had gone
  // through.
  EXPECT_EQ(MUST(work_.world.owner->List("")).size(), 2u);
}

}  // namespace
}  // namespace domain::tasks::mcp
