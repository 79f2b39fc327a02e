/*
 * Drives the binding service against a real Owner whose files live in a temporary directory.
 * Services are registered under separate profiles and agents, then managed through calls whose
 * context carries a browser origin; a context without one is refused. The last test goes through
 * the JSON method table instead of direct C++ calls, so argument decoding is covered as well.
 */
#include "domain/services/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/services/ui/binding.h"
#include "platform/callorigin/callorigin.h"

namespace domain::services::ui {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

struct Rig {
  Rig() {
    // Every Definition made by Add names this directory, so it has to exist before a Service
    // starts.
    std::filesystem::create_directories(dir.Join("work"));
    Options o;
    o.path = dir.Join("state/services.json");
    // Services start through the built program in its supervisor mode, so the tests need that
    // binary in the build tree.
    o.launcher = {base::testing::BuildPath("src/app/tarnwick"), {"--tarnwick-service-supervisor"}};
    o.profile_root = [d = dir.path()](const std::string& id) -> base::Result<std::string> {
      return d + "/profiles/" + id;
    };
    owner = Owner::Open(std::move(o));
  }
  // Registers without starting. A failed registration marks the test failed and returns an empty
  // ID. The script sleeps 30 seconds so that a started Service is still running when its state is
  // checked.
  std::string Add(const std::string& profile, const std::string& agent, const std::string& name) {
    Definition d;
    d.name = name;
    d.executable = "sh";
    d.arguments = std::vector<std::string>{"-c", "echo started; sleep 30"};
    d.directory = dir.Join("work");
    auto s = owner->Register(Scope{profile, agent, false}, d);
    EXPECT_THAT(s, IsOk());
    return s.ok() ? s->registration.id : "";
  }
  // Declared before the Owner so that it is destroyed after it: the Owner's files stay in place
  // until the Owner is gone.
  base::testing::TempDir dir;
  std::unique_ptr<Owner> owner;
};

base::Context Browser() { return platform::callorigin::WithBrowser(base::Context::Background(), "b1"); }

TEST(ServicesService, EveryCallerOfThePageSeesEveryProfile) {
  Rig rig;
  std::string a = rig.Add("p1", "alice", "one");
  std::string b = rig.Add("p2", "bob", "two");
  ServicesService svc(rig.owner.get());

  // A context that came from nowhere known gets nothing.
  EXPECT_THAT(svc.List(base::Context::Background()), base::testing::ErrorText("call origin is unknown"));
  EXPECT_FALSE(svc.Start(base::Context::Background(), a).ok());

  auto overview = svc.List(Browser());
  ASSERT_THAT(overview, IsOk());
  std::vector<std::string> ids;
  for (const auto& s : overview->services) ids.push_back(s.id);
  // Compared without order, since the test is about which profiles are covered and not about
  // sorting.
  EXPECT_THAT(ids, UnorderedElementsAre(a, b));
  EXPECT_EQ(overview->problem, "");

  auto started = svc.Start(Browser(), b);
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(started->state, "running");
  auto got = svc.Get(Browser(), b);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->profile_id, "p2");
  // Service b is running and its script prints a line, yet the list must not carry output.
  for (const auto& s : MUST(svc.List(Browser())).services) EXPECT_EQ(s.output, "") << s.id;
  auto stopped = svc.Stop(Browser(), b);
  ASSERT_THAT(stopped, IsOk());
  EXPECT_NE(stopped->state, "running");

  EXPECT_THAT(svc.SetAccess(Browser(), {a, "public"}), base::testing::ErrorText("access must be local or tailscale"));
  EXPECT_THAT(svc.RemoveMany(Browser(), {}), base::testing::ErrorText("Select at least one Service."));
  ASSERT_THAT(svc.RemoveMany(Browser(), {a, b}), IsOk());
  EXPECT_TRUE(MUST(svc.List(Browser())).services.empty());
}

TEST(ServicesService, GroupsAreViewsWithTheirIntegrity) {
  Rig rig;
  std::string a = rig.Add("p1", "alice", "one");
  ServicesService svc(rig.owner.get());
  auto g = svc.CreateGroup(Browser(), {"p1", "ignored-id", "Tools"});
  ASSERT_THAT(g, IsOk());
  EXPECT_NE(g->id, "ignored-id");
  EXPECT_EQ(g->name, "Tools");
  EXPECT_EQ(g->integrity.status, "healthy");
  auto h = MUST(svc.CreateGroup(Browser(), {"p1", "", "Web"}));
  // Created as Tools, Web; placing Web before Tools must give Web, Tools.
  ASSERT_THAT(svc.MoveGroup(Browser(), {"p1", h.id, g->id}), IsOk());
  auto groups = svc.Groups(Browser(), "p1");
  ASSERT_THAT(groups, IsOk());
  std::vector<std::string> names;
  for (const auto& v : *groups) names.push_back(v.name);
  EXPECT_THAT(names, ElementsAre("Web", "Tools"));
  ASSERT_THAT(svc.SetGroup(Browser(), {{a}, g->id}), IsOk());
  EXPECT_EQ(MUST(svc.Get(Browser(), a)).group, g->id);
  // Deletes the empty group Web and keeps Tools, which holds the Service, so one group is left.
  ASSERT_THAT(svc.DeleteGroup(Browser(), {"p1", h.id, ""}), IsOk());
  EXPECT_EQ(MUST(svc.Groups(Browser(), "p1")).size(), 1u);
}

// The page calls with JSON arguments: a bare ID, a list of IDs, a record.
TEST(ServicesService, BindingDecodesThePagesArguments) {
  Rig rig;
  std::string a = rig.Add("p1", "alice", "one");
  ServicesService svc(rig.owner.get());
  auto bound = ServicesBinding().For(svc);
  // Looks the method up by name and calls it as the page would: the arguments are a JSON array
  // with one element per parameter.
  auto call = [&](const std::string& method, const std::string& args) -> base::Result<base::json::Value> {
    for (auto& [name, fn] : bound.methods) {
      if (name == method) return fn(Browser(), MUST(base::json::Parse(args)));
    }
    return base::Error::New("no method " + method);
  };
  auto got = call("Get", "[\"" + a + "\"]");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Find("id")->as_string(), a);
  // One argument that is an empty list; a bare [] would mean no argument at all.
  EXPECT_THAT(call("RemoveMany", "[[]]"), base::testing::ErrorText("Select at least one Service."));
  EXPECT_THAT(call("Remove", "[\"" + a + "\"]"), IsOk());
  EXPECT_FALSE(call("Get", "[\"" + a + "\"]").ok());
}

}  // namespace
}  // namespace domain::services::ui
