// The Skills UI service through its real binding, called as the native window and as a remote
// browser: the Profile lookup, form errors as the window host sends them, and the outcomes of
// partly done bulk changes and saved edits.
#include "domain/skills/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/skills/test_support.h"
#include "domain/skills/ui/binding.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::skills::ui {
namespace {

namespace runtime = platform::webapp::runtime;
using base::testing::ErrorText;
using base::testing::IsOk;

// Knows the single id "work". Any other id gets the error text that the lookup cases compare, so a
// different text for a missing id shows that it was refused before this resolver was asked.
class OneProfile final : public ProfileResolver {
 public:
  explicit OneProfile(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<Manager>> ResolveSkills(const std::string& id) override {
    if (id != "work") return base::Errorf("profiles: unknown Profile {}", id);
    return m_;
  }

 private:
  std::shared_ptr<Manager> m_;
};

// The parameter picks the caller: true is the native window, false a remote browser. Each test
// body runs once for each, so expectations hold for both unless the body asks GetParam().
class SkillsServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  // The initialisers lean on one another: the registry wraps the fixture's, the manager is built
  // on that wrapper, the resolver hands out the manager, the service keeps the resolver's address
  // and the binding is made for the service.
  SkillsServiceTest()
      : registry_(std::make_shared<testing::FlakyRegistry>(p_.registry())),
        manager_(Manager::NewProfileManager(registry_, p_.scope()).value()),
        resolver_(manager_),
        service_(&resolver_),
        bound_(SkillsBinding().For(service_)) {
    p_.Agent("ann");
  }
  // The context is the only thing that differs between the two runs; OpenSkill is the method here
  // whose answer depends on it.
  base::Context Caller() const {
    return GetParam() ? runtime::WithWindow(base::Context::Background(), {1, "main"})
                      : platform::callorigin::WithBrowser(base::Context::Background(), "x");
  }
  // Takes one JSON object and wraps it in brackets to form the argument list, so {} is sent as
  // [{}]. A name the binding does not have comes back as the error "no method", so a misspelt
  // method fails its expectation.
  base::Result<base::json::Value> Call(std::string_view method, std::string_view request) {
    base::json::Value args = MUST(base::json::Parse("[" + std::string(request) + "]"));
    for (auto& [name, fn] : bound_.methods) {
      if (name == method) return fn(Caller(), args);
    }
    return base::Error::New("no method");
  }
  // Turns either outcome into one string to compare: the result's JSON, or "error: " followed by
  // the form errors' JSON when the error carries them and by its plain message when it does not.
  std::string Encoded(std::string_view method, std::string_view request) {
    base::Result<base::json::Value> r = Call(method, request);
    if (!r.ok()) return "error: " + platform::formerrors::Marshal(r.error()).value_or(r.error().Message());
    return base::json::Marshal(*r).value();
  }

  // Declaration order is construction order, so each member must stay below those it is built
  // from. Destruction runs the other way, which keeps the resolver alive longer than the service
  // pointing at it.
  testing::ProfileFixture p_;
  std::shared_ptr<testing::FlakyRegistry> registry_;
  std::shared_ptr<Manager> manager_;
  OneProfile resolver_;
  SkillsService service_;
  runtime::Service bound_;
};

TEST_P(SkillsServiceTest, ProfileLookupAndArgumentChecks) {
  struct Case {
    std::string method, request, want;
    // A call without what it names: the page's mistake, answered 400 rather than as a failure.
    bool malformed = false;
  };
  // The DeleteSkill case names both an unknown Profile and an empty id and expects the complaint
  // about the id: the arguments are checked before the Profile is looked up.
  for (
      const Case& c : std::vector<Case>{
          {"ListSkills", R"({})", "error: skills: Profile ID is required", true},
          {"ListSkills", R"({"profileId":"play"})", "error: profiles: unknown Profile play"},
          {"DeleteSkill", R"({"profileId":"play","id":""})", "error: skills: empty id", true},
          {"RenameSkill", R"({"profileId":"work"})", "error: skills: empty id", true},
          {"MoveSkill", R"({"profileId":"work"})", "error: skills: empty id", true},
          {"RemoveBrokenSkill", R"({"profileId":"work"})", "error: skills: empty id", true},
          {"FindReferences", R"({"profileId":"work","name":""})", "error: skills: empty name", true},
          {"ListSkills", R"({"profileId":"work"})",
           R"({"skills":[],"agents":[{"id":"ann","name":"ann"}],"foreign":[],"warning":""})"},
          {"ListUsableSkills", R"({"profileId":"work","agentId":"ann"})", R"({"skills":[]})"},
          {"Reconcile", R"({"profileId":"work"})",
           R"({"created":[],"removed":[],"replaced":[],"foreign":[],"message":"Every Agent already has the right Skills."})"},
      }) {
    EXPECT_EQ(Encoded(c.method, c.request), c.want) << c.method << " " << c.request;
    if (c.malformed) {
      // Called a second time because Encoded reduces the error to text, and the kind of error is
      // what matters here.
      base::Result<base::json::Value> r = Call(c.method, c.request);
      EXPECT_TRUE(!r.ok() && base::Is(r.error(), runtime::kErrInvalidArguments)) << c.method << " " << c.request;
    }
  }
  // Called directly, not through a binding: without a resolver even a well-formed Profile id must
  // give an error.
  SkillsService bare(nullptr);
  EXPECT_THAT(bare.ListSkills({"work"}), ErrorText("skills: Profile manager resolver is unavailable"));
}

TEST_P(SkillsServiceTest, FormErrorsAndOutcomes) {
  // Both empty fields are reported in one answer, in form order, so that the user can mend them
  // together.
  EXPECT_EQ(Encoded("CreateSkill", R"({"profileId":"work","name":"","description":"","assignment":{"global":true}})"),
            R"(error: {"errors":[{"field":"name","message":"Give the Skill a name."},)"
            R"({"field":"description","message":"Say what the Skill does and when Agents should use it."}]})");
  // The name "Daily Report" yields the id tarvo-daily-report, which the following calls use.
  ASSERT_THAT(Call("CreateSkill", R"({"profileId":"work","name":"Daily Report","description":"d",)"
                                  R"("instructions":"Do it","assignment":{"global":true}})"),
              IsOk());
  // The instructions went in as "Do it" and come back ending in a newline.
  EXPECT_EQ(Encoded("SkillContents", R"({"profileId":"work","id":"tarvo-daily-report"})"),
            R"({"instructions":"Do it\n","files":[]})");
  // The quotes in the description must survive being written to the Skill's file and read back.
  // The display name stays apart from the folder-style name "daily-report".
  EXPECT_EQ(Encoded("EditSkill",
                    R"({"profileId":"work","edit":{"id":"tarvo-daily-report","name":"Daily Report",)"
                    R"("description":"new \"q\"","folder":"","assignment":{"global":false,"agentIds":["ann"]}}})"),
            R"({"saved":true,"skill":{"id":"tarvo-daily-report","name":"daily-report","displayName":"Daily Report",)"
            R"("folder":"","description":"new \"q\"","sourcePath":")" +
                p_.Skills() + R"(/daily-report"},"message":""})");
  // The draft gives access to all Agents, and ann is the only one. Toggling her off therefore
  // leaves global false and nobody selected.
  EXPECT_EQ(
      Encoded("PreviewSkillAssignment",
              R"({"profileId":"work","draft":{"assignment":{"global":true},"toggle":{"kind":"agent","id":"ann"}}})"),
      R"({"assignment":{"global":false},"selectedAgentIds":[],"selectedGroupIds":[]})");
  // A brief of one space counts as empty.
  EXPECT_EQ(Encoded("PrepareSkillCreation", R"({"profileId":"work","request":{"brief":" "}})"),
            R"(error: {"errors":[{"field":"brief","message":"Say what the Skill should do."}]})");

  p_.Skill("two");
  p_.Skill("three");
  // Makes the removal of one folder fail with a permission error, while the other Skills can still
  // be deleted.
  manager_->SetFaultHookForTest([this](std::string_view step, const std::string& path) -> base::Error {
    if (step == "remove" && path == p_.Skills() + "/three") return base::Errno("remove", path, EACCES);
    return {};
  });
  // The failing Skill is last in the list, so two deletions are done before the stop. The answer
  // is a result with completed false and a count of 2, not an error, so the page can tell what was
  // changed.
  std::string partial =
      Encoded("BulkDeleteSkills", R"({"profileId":"work","ids":["tarvo-daily-report","tarvo-two","tarvo-three"]})");
  EXPECT_THAT(partial, ::testing::StartsWith(R"({"completed":false,"appliedCount":2,"message":"skills: bulk delete )"
                                             R"(stopped after applying changes to 2 of 3 Skills)"));
  // An empty selection is an error, not a bulk change that completed with a count of 0.
  EXPECT_EQ(Encoded("BulkDeleteSkills", R"({"profileId":"work","ids":[]})"),
            "error: skills: select at least one Skill");
  // This form error has no field, since it concerns the selection and not one input.
  EXPECT_EQ(Encoded("BulkEditSkills", R"({"profileId":"work","edit":{"ids":["tarvo-gone"],"folder":""}})"),
            R"(error: {"errors":[{"message":"Some selected Skills no longer exist. Select them again."}]})");
  // With the fault gone the same Skill can be deleted, which shows that the stopped run left it in
  // place and known to the manager.
  manager_->SetFaultHookForTest({});
  EXPECT_EQ(Encoded("BulkDeleteSkills", R"({"profileId":"work","ids":["tarvo-three"]})"),
            R"({"completed":true,"appliedCount":1,"message":""})");
}

TEST_P(SkillsServiceTest, AnEditSavedButNotLinkedComesBackSaved) {
  p_.Skill("daily", testing::SkillMD("old"));
  registry_->FailListAfter(2);  // the edit's catalog reads the Agents twice, then its reconcile fails
  // The description reaches the disk before the linking fails, so the answer says saved true and
  // carries the new Skill, with the failure in the message. A plain error would suggest that the
  // edit was lost.
  EXPECT_EQ(
      Encoded("EditSkill", R"({"profileId":"work","edit":{"id":"tarvo-daily","name":"daily",)"
                           R"("description":"new","folder":"","assignment":{"global":true}}})"),
      R"({"saved":true,"skill":{"id":"tarvo-daily","name":"daily","folder":"","description":"new","sourcePath":")" +
          p_.Skills() +
          R"(/daily"},"message":"skills: changes were saved, but could not be fully completed; review the )"
          R"(refreshed Skill: agents: list failed"})");
  registry_->Heal();
  // Asks the manager itself, so that saved true is checked against the stored Skill and not only
  // against the answer.
  EXPECT_EQ(manager_->Find("tarvo-daily")->description, "new");
}

TEST_P(SkillsServiceTest, GroupsReferencesCopiesAndTheFolder) {
  p_.Skill("b");
  EXPECT_EQ(Encoded("CreateSkillGroup", R"({"profileId":"work","name":"Team"})"),
            R"({"folder":"team","name":"Team","count":0})");
  EXPECT_EQ(Encoded("CreateSkillGroup", R"({"profileId":"work","name":" "})"),
            R"(error: {"errors":[{"field":"name","message":"Give the Group a name."}]})");
  p_.Skill("team/a", testing::SkillMD("a") + "Then tarvo-b.\n");
  // The Profile id is empty too, yet the name is what gets reported: it is checked first.
  EXPECT_EQ(Encoded("FindReferences", R"({"profileId":"","name":""})"), "error: skills: empty name");
  EXPECT_EQ(Encoded("FindReferences", R"({"profileId":"work","name":"tarvo-nothing"})"), "[]");
  // An empty folder stands for the Skills outside any Group, here b, and the mention found is the
  // one in team/a.
  EXPECT_EQ(Encoded("FindSkillGroupReferences", R"({"profileId":"work","folder":""})"),
            R"([{"skillId":"tarvo-team-a","filePath":")" + p_.Skills() +
                R"(/team/a/SKILL.md","lineNumber":6,"lineText":"Then tarvo-b."}])");
  EXPECT_EQ(Encoded("MoveSkillDirectoryItem", R"({"profileId":"work","kind":"Skill","id":"tarvo-b"})"),
            R"(error: skills: unknown directory item kind "Skill")");
  EXPECT_EQ(Encoded("MoveSkillDirectoryItem", R"({"profileId":"work","kind":"group","id":"team","beforeId":""})"),
            "null");
  // Renaming changes the folder along with the shown name; the count of 1 is the Skill a, which
  // moved with it.
  EXPECT_EQ(Encoded("RenameSkillGroup", R"({"profileId":"work","folder":"team","name":"Crew"})"),
            R"({"folder":"crew","name":"Crew","count":1})");
  // Deleting a Group keeps its Skills: a moves up from crew/a to the top folder.
  EXPECT_EQ(Encoded("DeleteSkillGroup", R"({"profileId":"work","folder":"crew"})"), "null");
  EXPECT_TRUE(testing::Exists(p_.Skills() + "/a/SKILL.md"));

  // Copies go to the Distribution, which resolves the Profiles itself.
  EXPECT_EQ(Encoded("CopySkill", R"({"sourceProfileId":"work","sourceSkillId":"tarvo-b","destinationProfileId":"x"})"),
            "error: skills: cross-Profile copy is unavailable");
  EXPECT_EQ(Encoded("BulkCopySkills", R"({"sourceProfileId":"work","ids":["tarvo-b"],"destinationProfileId":"x"})"),
            "error: skills: cross-Profile copy is unavailable");
  Distribution copier(&resolver_);
  std::vector<std::string> opened;
  // Stands in for the file manager: it refuses the folder of a and records any other, so the test
  // can see both a failure and what was opened.
  SkillsService full(&resolver_, &copier, [&](const base::Context&, const std::string& folder) -> base::Error {
    if (folder.ends_with("/a")) return base::Error::New("no file manager");
    opened.push_back(folder);
    return {};
  });
  runtime::Service bound = SkillsBinding().For(full);
  // Like Call, but over the service that has a copier and an opener. Errors are given by their
  // message alone.
  auto call = [&](std::string_view method, std::string_view request) -> std::string {
    base::json::Value args = MUST(base::json::Parse("[" + std::string(request) + "]"));
    for (auto& [name, fn] : bound.methods) {
      if (name != method) continue;
      base::Result<base::json::Value> r = fn(Caller(), args);
      return r.ok() ? base::json::Marshal(*r).value() : "error: " + r.error().Message();
    }
    return "no method";
  };
  EXPECT_EQ(call("CopySkill", R"({"sourceProfileId":"","sourceSkillId":"tarvo-b","destinationProfileId":"work"})"),
            "error: skills: source and destination Profile IDs are required");
  // The destination is unknown to the resolver, yet the missing access choice is what gets
  // reported.
  EXPECT_EQ(call("BulkCopySkills", R"({"sourceProfileId":"work","ids":["tarvo-b"],"destinationProfileId":"other",)"
                                   R"("assignment":null})"),
            "error: skills: choose destination Agent access explicitly");

  // The folder opens from the window only.
  std::string open_b = call("OpenSkill", R"({"profileId":"work","id":"tarvo-b"})");
  // The browser is refused before the opener runs, and its run of the test ends here.
  if (!GetParam()) {
    EXPECT_EQ(open_b, "error: native call required");
    EXPECT_TRUE(opened.empty());
    return;
  }
  EXPECT_EQ(open_b, "null");
  EXPECT_THAT(opened, ::testing::ElementsAre(p_.Skills() + "/b"));
  // After its Group was deleted the Skill answers to tarvo-a, no longer tarvo-team-a. The opener's
  // error is passed on with the id in front.
  EXPECT_EQ(call("OpenSkill", R"({"profileId":"work","id":"tarvo-a"})"),
            R"(error: skills: open "tarvo-a": no file manager)");
  EXPECT_EQ(call("OpenSkill", R"({"profileId":"work","id":"tarvo-gone"})"),
            R"(error: skills: unknown skill id: "tarvo-gone")");
}

// Names the two runs Native and Browser, so that a failure shows which caller it belongs to.
INSTANTIATE_TEST_SUITE_P(Callers, SkillsServiceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Browser"; });

}  // namespace
}  // namespace domain::skills::ui
