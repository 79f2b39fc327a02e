// Bulk Agent changes and deletions over a real Store, and the "/task:" chat command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/matchers.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/test_world.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"

namespace domain::tasks {
namespace {

namespace tt = testing;
namespace fe = platform::formerrors;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using tt::FormErrors;

// Saves a queued run straight into the Store, without StartOnDemand, so that the Task has an
// active run while nothing is started for it.
RunRecord QueuedRun(tt::TaskWorld& w, const Task& t, std::string id) {
  RunRecord r;
  r.id = std::move(id);
  r.task_id = t.id;
  r.task_name = t.name;
  r.agent_id = t.agent_id;
  r.status = std::string(kRunQueued);
  r.origin = {std::string(kOriginOnDemand), w.Now(), "manual"};
  r.created_at = w.Now();
  EXPECT_THAT(w.store->SaveRunRecord(r), IsOk());
  return r;
}

TEST(BulkSetAgentTest, ChecksEverythingFirstAndChangesNothingOnAProblem) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  w.registry->Put("scout", "Scout");
  w.registry->Put("cracked");
  // The Agent stays registered but is broken, which sets it apart from "ghost", an id that was
  // never put in.
  w.registry->Break("cracked");
  Task a = MUST(owner.Create(w.NewDraft("Alpha")));
  Task busy = MUST(owner.Create(w.NewDraft("Busy")));
  QueuedRun(w, busy, "run_q");
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string agent;
    std::vector<fe::Error> want;
  };
  // The expected errors are in order: the Agent's problem comes first because BulkSetAgent checks
  // it before the selection. The first case has both, which shows that one doesn't hide the other.
  const std::vector<Case> cases = {
      {"missing Agent, empty selection",
       {},
       "ghost",
       {{"agentId", "That Agent no longer exists. Choose another."}, {"", "Select at least one Task."}}},
      {"no Agent", {a.id}, "  ", {{"agentId", "Choose the Agent that does these Tasks."}}},
      {"broken Agent",
       {a.id},
       "cracked",
       {{"agentId", "That Agent needs repair before it can do Tasks. Repair it or choose another."}}},
      {"unknown and malformed ids, one sentence each",
       {"task_gone", "../x", a.id},
       "scout",
       {{"", "A selected Task no longer exists. Select the Tasks again."},
        {"", "A selected Task no longer exists. Select the Tasks again."}}},
      {"a queued run blocks all",
       {a.id, busy.id},
       "scout",
       {{"", "Busy is running. Wait for its run to finish, or cancel it, then try again."}}},
  };
  // The cases can share the same two Tasks because each one must be refused before anything is
  // written.
  for (const Case& c : cases) {
    base::Result<BulkOutcome> out = owner.BulkSetAgent(c.ids, c.agent);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(FormErrors(out.error()), c.want) << c.name;
  }
  // Read after all the cases: even Alpha, a valid choice in several of them, keeps its Agent.
  EXPECT_EQ(w.Read(a.id).agent_id, "main");
  EXPECT_EQ(w.Read(busy.id).agent_id, "main");
}

TEST(BulkSetAgentTest, SkipsTasksThatHaveTheAgentAndStopsAtTheFirstFailure) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  w.registry->Put("scout", "Scout");
  Task a = MUST(owner.Create(w.NewDraft("Alpha")));
  // Already has the target Agent, so the bulk change should pass over it.
  Task b = MUST(owner.Create(w.NewDraft("Beta", "scout")));
  Task c = MUST(owner.Create(w.NewDraft("Gamma")));
  // Gives Alpha a setting that the bulk change has to carry over, since it rebuilds the whole
  // Draft.
  Draft modes = w.NewDraft("Alpha");
  modes.permission_modes = std::map<std::string, std::string>{{"claude", "acceptEdits"}};
  ASSERT_THAT(owner.Update(a.id, modes).error(), IsOk());
  const int64_t b_updated = w.Read(b.id).updated_at;
  // Moves time on, so that a rewrite of Beta would show as a different `updated_at`.
  w.clock.Advance(std::chrono::seconds(5));

  BulkOutcome out = MUST(owner.BulkSetAgent({a.id, b.id, c.id}, "scout"));
  EXPECT_TRUE(out.completed);
  // Beta is listed although it wasn't written: a Task that needs no change counts as applied.
  EXPECT_THAT(out.applied, ElementsAre(a.id, b.id, c.id));
  EXPECT_EQ(out.message, "");
  EXPECT_EQ(w.Read(a.id).agent_id, "scout");
  EXPECT_EQ(w.Read(a.id).permission_modes.at("claude"), "acceptEdits");  // kept
  EXPECT_EQ(w.Read(b.id).updated_at, b_updated);                         // not rewritten
  EXPECT_EQ(w.Read(c.id).agent_id, "scout");

  // An input source that vanished after the check: the second Task's Update refuses.
  std::string file = w.root + "/notes.txt";
  // The file has to exist while Update saves the input source; it is removed only afterwards.
  std::ofstream(file) << "x";
  Draft with_input = w.NewDraft("Gamma", "scout");
  with_input.input_sources = {{"", file}};
  ASSERT_THAT(owner.Update(c.id, with_input).error(), IsOk());
  std::filesystem::remove(file);
  // Gamma passes the first check, which doesn't look at input sources, and fails in its own
  // Update. Beta is placed last to show that the action stops there.
  out = MUST(owner.BulkSetAgent({a.id, c.id, b.id}, "main"));
  EXPECT_FALSE(out.completed);
  EXPECT_THAT(out.applied, ElementsAre(a.id));
  EXPECT_EQ(out.message,
            "Changed 1 of 3 Tasks. Gamma wasn't changed: This file or folder is no longer available. Remove it or "
            "choose it again.");
  // The change made before the failure stays in place.
  EXPECT_EQ(w.Read(a.id).agent_id, "main");
  EXPECT_EQ(w.Read(b.id).agent_id, "scout");  // after the failure: untouched
}

TEST(BulkDeleteTest, DeletesInOrderAndReportsHowFarItGot) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task a = MUST(owner.Create(w.NewDraft("Alpha")));
  Task b = MUST(owner.Create(w.NewDraft("Beta")));
  size_t before = w.Changes().size();
  // The same id twice: the second deletion finds nothing.
  BulkOutcome out = MUST(owner.BulkDelete({a.id, a.id}));
  EXPECT_FALSE(out.completed);
  EXPECT_THAT(out.applied, ElementsAre(a.id));
  // In the user's words, with no error chain.
  EXPECT_EQ(out.message, "Deleted 1 of 2 Tasks. Alpha wasn't deleted: it no longer exists.");
  // One notice for the deletion that worked and none for the one that failed.
  EXPECT_EQ(w.Changes().size(), before + 1);

  QueuedRun(w, b, "run_q");
  EXPECT_EQ(
      FormErrors(owner.BulkDelete({b.id}).error()),
      (std::vector<fe::Error>{{"", "Beta is running. Wait for its run to finish, or cancel it, then try again."}}));
  // An empty selection is a form error, not a completed action with nothing applied.
  EXPECT_EQ(FormErrors(owner.BulkDelete({}).error()), (std::vector<fe::Error>{{"", "Select at least one Task."}}));
  // The refused deletion left the Task's folder on disk.
  EXPECT_TRUE(std::filesystem::exists(w.store->Root() + "/" + b.id));
}

TEST(BulkTest, CountsCarryDigitGrouping) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  Task a = MUST(owner.Create(w.NewDraft("Alpha")));
  // One Task selected 1,200 times gives a large total cheaply: each copy passes the check, the
  // first is deleted and the second stops the action.
  std::vector<std::string> ids(1200, a.id);
  BulkOutcome out = MUST(owner.BulkDelete(ids));
  // Compares just the 25 characters that hold the counts; the reason after them is covered by the
  // test above.
  EXPECT_EQ(out.message.substr(0, 25), "Deleted 1 of 1,200 Tasks.");
}

TEST(ChatCommandTest, NamesTheAgentsTaskExactly) {
  tt::TaskWorld w;
  Owner& owner = w.Make();
  w.registry->Put("scout", "Scout");
  Task mine = MUST(owner.Create(w.NewDraft("Daily report")));
  MUST(owner.Create(w.NewDraft("Scout only", "scout")));
  // The started run stays under way until the Owner stops, so the last command finds it.
  w.cli->hold = true;
  const base::Context& bg = base::Context::Background();
  struct Case {
    std::string message;
    std::string error;  // empty: starts `mine`
  };
  // Only the last message starts a run. The ones before it fail on the command's form, on the case
  // of the name, or because the Task belongs to another Agent.
  const std::vector<Case> cases = {
      {"/task", "choose a Task from the / menu or use /task: <Task name>"},
      {"  /task:   ", "choose a Task from the / menu or name it after /task:"},
      {"/TASK: Daily report", "Task commands use /task: <Task name>"},
      {"/Task: Daily report", "Task commands use /task: <Task name>"},
      {"please run it", "Task commands use /task: <Task name>"},
      {"/task: daily report", "no Task named \"daily report\" belongs to this Agent"},
      {"/task: Scout only", "no Task named \"Scout only\" belongs to this Agent"},
      {"/task:Daily report", ""},
  };
  for (const Case& c : cases) {
    // The spaces around the Agent id check that it is trimmed before it is compared.
    base::Result<RunStart> got = owner.StartFromChatCommand(bg, " main ", c.message);
    if (c.error.empty()) {
      ASSERT_THAT(got.error(), IsOk()) << c.message;
      EXPECT_EQ(got->record.task_id, mine.id);
      // Holds because none of the refused messages before it started a run.
      EXPECT_FALSE(got->existing_run);
    } else {
      EXPECT_THAT(got.error(), ErrorText(c.error)) << c.message;
    }
  }
  // Spaces around and after the colon name the same Task: its run is already queued.
  RunStart again = MUST(owner.StartFromChatCommand(bg, "main", "  /task:   Daily report  "));
  EXPECT_TRUE(again.existing_run);
  EXPECT_TRUE(again.blocked);
}

TEST(ChatCommandTest, ASharedNameRefusesEvenWhenOnlyOneIsTheAgents) {
  tt::TaskWorld w;
  w.registry->Put("scout", "Scout");
  // Both Tasks are made through the Store, since the Owner is created only after the file has been
  // edited.
  Task mine = MUST(w.store->Create(w.NewDraft("Digest")));
  Task other = MUST(w.store->Create(w.NewDraft("Other", "scout")));
  // The second name changed behind the Store's back (another copy of the Profile, say).
  const std::string file = w.store->Root() + "/" + other.id + "/task.json";
  std::string text = MUST(platform::filestore::ReadWholeFile(file));
  // Replaces the seven characters of "Other" with its quotes, so only the whole JSON value matches
  // and not a longer text that contains the word.
  text.replace(text.find("\"Other\""), 7, "\"Digest\"");
  std::ofstream(file, std::ios::trunc) << text;
  // Comes after the edit and before Make, so that the Owner works over a Store opened on the
  // changed file.
  w.ReopenStore();
  Owner& owner = w.Make();
  EXPECT_THAT(owner.StartFromChatCommand(base::Context::Background(), "main", "/task: Digest").error(),
              ErrorText("This Task cannot run because another Task in this Profile is also named \"Digest\". Rename "
                        "one of them so every Task name is unique."));
  // The refusal comes before StartOnDemand, so not even a blocked or failed run is recorded.
  EXPECT_THAT(w.Runs(mine.id), IsEmpty());
}

}  // namespace
}  // namespace domain::tasks
