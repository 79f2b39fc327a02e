// Applying update plans on a real temporary home against the scripted account server: a
// publisher at version 3, and Profiles pulled at version 1, one of them edited since.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/testing/matchers.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/update_plans.h"
#include "domain/profiles/update_test_support.h"
#include "platform/accountapi/testing/account_server.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace apply_test {
namespace {

namespace sfs = std::filesystem;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
namespace scripted = platform::accountapi::testing;
using Tree = std::map<std::string, std::string>;

std::vector<std::string> Fields(const base::Error& err) {
  std::vector<std::string> out;
  if (const auto* list = base::As<platform::formerrors::ListError>(err)) {
    for (const auto& e : list->list().errors) out.push_back(e.field);
  }
  return out;
}

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Takes the runtime down and up as the runtime set does, counting and failing on demand.
struct Lifecycle : ProfileUpdateLifecycle {
  std::atomic<int> suspends{0}, resumes{0}, recovers{0};
  std::atomic<bool> token_live{false};
  base::Error resume_error;                  // every resume fails with it when set
  std::function<void()> on_suspend;          // runs while the runtime goes down
  base::Error RecoverProfile(const ID&) override {
    ++recovers;
    return {};
  }
  base::Result<ProfileResume> SuspendProfile(const ID&) override {
    ++suspends;
    if (on_suspend) on_suspend();
    return ProfileResume([this](const MutationToken& token) -> base::Error {
      ++resumes;
      token_live = token.live();
      return resume_error;
    });
  }
};

struct ApplyAgents : testing::Agents {
  std::function<base::Error(const Scope&)> prepare;  // the install's Agent step
  mutable std::vector<std::string> prepared;
  base::Error PrepareUpdatedAgents(const Scope& scope, const std::vector<std::string>& ids) const override {
    prepared = ids;
    return prepare ? prepare(scope) : base::Error();
  }
};

struct Side {
  testing::Home h;
  ApplyAgents agents;
  testing::Skills skills;
  Lifecycle lifecycle;
  std::unique_ptr<RemoteClient> remote;
  std::unique_ptr<VersionCache> cache;
  explicit Side(scripted::AccountServer& server) {
    if (h.Open()) std::abort();
    Configure(*h.owner, server);
  }
  void Configure(Owner& owner, scripted::AccountServer& server) {
    owner.ConfigureContent(&agents, &skills);
    owner.ConfigureDefinitionInstall(&agents, &skills);
    owner.ConfigureUpdateLifecycle(&lifecycle);
    if (!remote) remote = MUST(NewAccountRemote(server.ClientSettings()));
    owner.ConfigureDistribution(remote.get(), nullptr);
    cache = std::make_unique<VersionCache>(h.home);
    owner.ConfigureVersionCache(cache.get());
  }
  base::Result<accountapi::PublishReceipt> Publish(const std::string& changelog) {
    PushPreparation prep = TRY(h.owner->PreparePushReview(Ctx(), "default", {}));
    if (!prep.review) return base::Error::New("no review page");
    return h.owner->Push(Ctx(), {"default", prep.review->current_version, "", prep.review->review_token, {}, changelog});
  }
};

// Version 1: a memory and a plan note. 2 changes both. 3 changes the memory again, adds a note
// and a guide in a new folder. "field" (edited memory) and "clean" are pulled at 1.
class UpdateApplyTest : public ::testing::Test {
 protected:
  UpdateApplyTest() : publisher_(server_), user_(server_) {
    server_.SetDescriber(testing::DescribePackage);
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\n");
    published_ = MUST(publisher_.Publish("First")).published_profile_id;
    publisher_.agents.memory = "# Memory\nTwo.\n";
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\nTwo.\n");
    EXPECT_THAT(publisher_.Publish("Second").error(), IsOk());
    publisher_.agents.memory = "# Memory\nThree.\n";
    publisher_.h.Write("notes/new.md", "New.\n");
    publisher_.h.Write("guides/deep/a.md", "Guide.\n");
    EXPECT_THAT(publisher_.Publish("Third").error(), IsOk());
    Pull("field");
    base::testing::WriteFileOrDie(Root("field", "agents/main/MEMORY.md"), "# Memory\nMine.\n");
  }
  Scope Pull(const std::string& id) {
    PullInput pull;
    pull.published_profile_id = published_;
    pull.version = 1;
    pull.id = id;
    pull.name = "Field " + id;
    pull.color = "#336699";
    pull.image_choice = "none";
    return MUST(owner().Pull(Ctx(), pull));
  }
  std::string Root(const std::string& id, const std::string& rel = "") const {
    return user_.h.Path("profiles/" + id) + (rel.empty() ? "" : "/" + rel);
  }
  Owner& owner() { return *user_.h.owner; }
  // What a refused or rolled-back update must leave exactly as it was.
  Tree Untouched(const std::string& id) const {
    Tree t = testing::TreeOf(Root(id));
    t["<plan>"] = sfs::exists(UpdatePlanPath(user_.h.home, id)) ? base::testing::ReadFileOrDie(UpdatePlanPath(user_.h.home, id)) : "";
    t["<journal>"] = sfs::exists(PendingUpdatePath(user_.h.home, id)) ? "present" : "";
    t["<backup>"] = sfs::exists(UpdateBackupPath(user_.h.home, id)) ? "present" : "";
    return t;
  }
  static std::vector<UpdateResolution> Memory(std::string choice) {
    return {UpdateResolution{"file", "agents/main/MEMORY.md", std::move(choice)}};
  }

  scripted::AccountServer server_;
  Side publisher_;
  Side user_;
  std::string published_;
};

TEST_F(UpdateApplyTest, AppliesAConflictFreeAndAChosenConflictPlan) {
  Pull("clean");
  UpdatePlan two = MUST(owner().PrepareUpdate(Ctx(), "clean", 2));
  ASSERT_FALSE(two.has_conflicts);
  std::vector<UpdateProgress> seen;
  Scope updated = MUST(owner().ApplyUpdate(Ctx(), {"clean", two.id, {}},
                                           {[&](const UpdateProgress& p) { seen.push_back(p); }, nullptr}));
  EXPECT_EQ(updated.profile.base_version, 2);
  EXPECT_EQ(MUST(ReadMetadata(Root("clean", "profile.json"), false)).base_version, 2);
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("clean", "notes/plan.md")), "# Plan\n\nOne.\nTwo.\n");
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("clean", "agents/main/MEMORY.md")), "# Memory\nTwo.\n");
  std::vector<std::string> phases;
  for (const UpdateProgress& p : seen) phases.push_back(p.phase + (p.can_cancel ? " cancelable" : ""));
  EXPECT_THAT(phases, ElementsAre("preparing cancelable", "waitingForProfile cancelable", "installing"));
  EXPECT_EQ(seen[2].message, "Installing the prepared update. This should only take a moment.");
  EXPECT_EQ(user_.lifecycle.suspends, 1);
  EXPECT_EQ(user_.lifecycle.resumes, 1);
  EXPECT_EQ(user_.lifecycle.recovers, 0);
  EXPECT_TRUE(user_.lifecycle.token_live) << "the rebuild runs inside the update";
  for (const std::string& path : {UpdatePlanPath(user_.h.home, "clean"), PendingUpdatePath(user_.h.home, "clean"),
                                  UpdateBackupPath(user_.h.home, "clean")}) {
    EXPECT_FALSE(sfs::exists(path)) << path;
  }
  // Only the installed version stays cached.
  std::string cached = user_.cache->PathOf("clean", published_, 2);
  std::vector<std::string> names;
  for (const auto& e : sfs::directory_iterator(sfs::path(cached).parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre(sfs::path(cached).filename().string()));

  // The edited Profile: its conflict needs a choice, and gets the one made.
  UpdatePlan three = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  ASSERT_EQ(three.conflict_count, 1);
  const Tree before = Untouched("field");
  base::Error refused = owner().ApplyUpdate(Ctx(), {"field", three.id, {}}).error();
  EXPECT_THAT(refused, ErrorIs(&kErrInvalidUpdateChoices));
  EXPECT_THAT(Fields(refused), ElementsAre("resolutions.file:agents/main/MEMORY.md"));
  EXPECT_EQ(Untouched("field"), before);
  EXPECT_EQ(user_.lifecycle.suspends, 1) << "a refused choice never takes the runtime down";

  updated = MUST(owner().ApplyUpdate(Ctx(), {"field", three.id, Memory("published")}));
  EXPECT_EQ(updated.profile.base_version, 3);
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", "agents/main/MEMORY.md")), "# Memory\nThree.\n");
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", "guides/deep/a.md")), "Guide.\n");
  EXPECT_EQ(base::testing::ReadFileOrDie(Root("field", "notes/new.md")), "New.\n");
  EXPECT_FALSE(sfs::exists(UpdatePlanPath(user_.h.home, "field")));
}

}  // namespace
}  // namespace apply_test
}  // namespace domain::profiles
