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

class SkillsServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  SkillsServiceTest()
      : manager_(Manager::NewProfileManager(p_.registry(), p_.scope()).value()),
        resolver_(manager_),
        service_(&resolver_),
        bound_(SkillsBinding().For(service_)) {
    p_.Agent("ann");
  }
  base::Context Caller() const {
    return GetParam() ? runtime::WithWindow(base::Context::Background(), {1, "main"})
                      : platform::callorigin::WithBrowser(base::Context::Background(), "x");
  }
  base::Result<base::json::Value> Call(std::string_view method, std::string_view request) {
    base::json::Value args = MUST(base::json::Parse("[" + std::string(request) + "]"));
    for (auto& [name, fn] : bound_.methods) {
      if (name == method) return fn(Caller(), args);
    }
    return base::Error::New("no method");
  }
  std::string Encoded(std::string_view method, std::string_view request) {
    base::Result<base::json::Value> r = Call(method, request);
    if (!r.ok()) return "error: " + platform::formerrors::Marshal(r.error()).value_or(r.error().Message());
    return base::json::Marshal(*r).value();
  }

  testing::ProfileFixture p_;
  std::shared_ptr<Manager> manager_;
  OneProfile resolver_;
  SkillsService service_;
  runtime::Service bound_;
};

TEST_P(SkillsServiceTest, ProfileLookupAndArgumentChecks) {
  struct Case {
    std::string method, request, want;
  };
  for (
      const Case& c : std::vector<Case>{
          {"ListSkills", R"({})", "error: skills: Profile ID is required"},
          {"ListSkills", R"({"profileId":"play"})", "error: profiles: unknown Profile play"},
          {"DeleteSkill", R"({"profileId":"play","id":""})", "error: skills: empty id"},
          {"RenameSkill", R"({"profileId":"work"})", "error: skills: empty id"},
          {"MoveSkill", R"({"profileId":"work"})", "error: skills: empty id"},
          {"RemoveBrokenSkill", R"({"profileId":"work"})", "error: skills: empty id"},
          {"ListSkills", R"({"profileId":"work"})",
           R"({"skills":[],"agents":[{"id":"ann","name":"ann"}],"foreign":[],"warning":""})"},
          {"ListUsableSkills", R"({"profileId":"work","agentId":"ann"})", R"({"skills":[]})"},
          {"Reconcile", R"({"profileId":"work"})",
           R"({"created":[],"removed":[],"replaced":[],"foreign":[],"message":"Every Agent already has the right Skills."})"},
      }) {
    EXPECT_EQ(Encoded(c.method, c.request), c.want) << c.method << " " << c.request;
  }
  SkillsService bare(nullptr);
  EXPECT_THAT(bare.ListSkills({"work"}), ErrorText("skills: Profile manager resolver is unavailable"));
}

TEST_P(SkillsServiceTest, FormErrorsAndOutcomes) {
  EXPECT_EQ(Encoded("CreateSkill", R"({"profileId":"work","name":"","description":"","assignment":{"global":true}})"),
            R"(error: {"errors":[{"field":"name","message":"Give the Skill a name."},)"
            R"({"field":"description","message":"Say what the Skill does and when Agents should use it."}]})");
  ASSERT_THAT(Call("CreateSkill", R"({"profileId":"work","name":"Daily Report","description":"d",)"
                                  R"("instructions":"Do it","assignment":{"global":true}})"),
              IsOk());
  EXPECT_EQ(Encoded("SkillContents", R"({"profileId":"work","id":"tarvo-daily-report"})"),
            R"({"instructions":"Do it\n","files":[]})");
  EXPECT_EQ(Encoded("EditSkill",
                    R"({"profileId":"work","edit":{"id":"tarvo-daily-report","name":"Daily Report",)"
                    R"("description":"new \"q\"","folder":"","assignment":{"global":false,"agentIds":["ann"]}}})"),
            R"({"saved":true,"skill":{"id":"tarvo-daily-report","name":"daily-report","displayName":"Daily Report",)"
            R"("folder":"","description":"new \"q\"","sourcePath":")" +
                p_.Skills() + R"(/daily-report"},"message":""})");
  EXPECT_EQ(
      Encoded("PreviewSkillAssignment",
              R"({"profileId":"work","draft":{"assignment":{"global":true},"toggle":{"kind":"agent","id":"ann"}}})"),
      R"({"assignment":{"global":false},"selectedAgentIds":[],"selectedGroupIds":[]})");
  EXPECT_EQ(Encoded("PrepareSkillCreation", R"({"profileId":"work","request":{"brief":" "}})"),
            R"(error: {"errors":[{"field":"brief","message":"Say what the Skill should do."}]})");

  p_.Skill("two");
  p_.Skill("three");
  manager_->SetFaultHookForTest([this](std::string_view step, const std::string& path) -> base::Error {
    if (step == "remove" && path == p_.Skills() + "/three") return base::Errno("remove", path, EACCES);
    return {};
  });
  std::string partial =
      Encoded("BulkDeleteSkills", R"({"profileId":"work","ids":["tarvo-daily-report","tarvo-two","tarvo-three"]})");
  EXPECT_THAT(partial, ::testing::StartsWith(R"({"completed":false,"appliedCount":2,"message":"skills: bulk delete )"
                                             R"(stopped after applying changes to 2 of 3 Skills)"));
  EXPECT_EQ(Encoded("BulkDeleteSkills", R"({"profileId":"work","ids":[]})"),
            "error: skills: select at least one Skill");
  EXPECT_EQ(Encoded("BulkEditSkills", R"({"profileId":"work","edit":{"ids":["tarvo-gone"],"folder":""}})"),
            R"(error: {"errors":[{"message":"Some selected Skills no longer exist. Select them again."}]})");
  manager_->SetFaultHookForTest({});
  EXPECT_EQ(Encoded("BulkDeleteSkills", R"({"profileId":"work","ids":["tarvo-three"]})"),
            R"({"completed":true,"appliedCount":1,"message":""})");
}

INSTANTIATE_TEST_SUITE_P(Callers, SkillsServiceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Browser"; });

}  // namespace
}  // namespace domain::skills::ui
