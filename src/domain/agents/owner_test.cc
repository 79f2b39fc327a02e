// The Agents Owner on a real Profile gate: when notices arrive, the four ways into a
// mutation, identity files and the shared USER.md, folders, avatars.

#include "domain/agents/owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/assistant.h"
#include "domain/agents/public/testing/test_support.h"
#include "platform/imageasset/codec.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::ProfileDir;

// A stand-in for the Agent runtime: the Owner only checks that one is configured here.
class FakeRuntime final : public Runtime {
 public:
  base::Registration AcquireExclusive(std::string_view) override { return {}; }
  base::Error DeleteAgent(std::string_view) override { return {}; }
  void InvalidateBundle(std::string_view) override {}
  int64_t ProviderSessionCount(std::string_view) override { return 0; }
  // The id "busy" yields {true, 2} and other ids {false, 0}, which lets a test tell an answer
  // passed on from the runtime from the Owner's own default.
  Activity AgentActivity(std::string_view id) override { return {id == "busy", id == "busy" ? 2 : 0}; }
  bool OffersActivity() const override { return true; }
};

// Each test gets a fresh temporary Profile "work" with its own gate and one bootstrapped Agent,
// "main". The Owner is given a raw pointer to runtime_, so owner_ is declared after it and is
// destroyed first.
class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest() {
    profiles::Profile profile;
    profile.id = "work";
    scope_ = profiles::Scope(profile, dir_.path(), std::make_shared<profiles::OperationGate>());
    owner_ = Owner::NewProfileOwner(scope_, nullptr, &runtime_, nullptr, nullptr, nullptr).value();
    EXPECT_THAT(owner_->registry()->EnsureBootstrapped("main"), IsOk());
  }
  // The callback keeps the bare pointer, so the vector has to outlive the subscription; tests
  // declare it before the registration for that reason.
  base::Registration Record(std::vector<Change>* into) {
    return owner_->Subscribe([into](const Change& c) { into->push_back(c); });
  }

  ProfileDir dir_;
  profiles::Scope scope_;
  FakeRuntime runtime_;
  std::unique_ptr<Owner> owner_;
};

// Builds the expected identity change for Profile "work". The last field stays empty for an
// ordinary write and is filled for one made from accepted work.
Change Identity(std::string agent, std::string accepted = "") {
  return {"work", std::string(kChangeIdentity), std::move(agent), std::move(accepted)};
}

TEST_F(OwnerTest, SubscribersGetOneNoticePerChangeUntilTheyLeave) {
  std::vector<Change> a, b;
  base::Registration ra = Record(&a);
  base::Registration rb = Record(&b);
  ASSERT_THAT(owner_->WriteAgentFile("main", "SOUL.md", "one", 0), IsOk());
  EXPECT_THAT(a, ElementsAre(Identity("main")));
  EXPECT_THAT(b, ElementsAre(Identity("main")));
  rb.Reset();
  // The second Reset checks that leaving twice is harmless.
  rb.Reset();
  // SOUL.md already exists, yet an expected time of 0 is accepted: 0 means no time check. The
  // stale write further down passes 1, which does not match the file's time and is refused.
  ASSERT_THAT(owner_->WriteAgentFile("main", "SOUL.md", "two", 0), IsOk());
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(b.size(), 1u);

  // A null callback is turned down with an inactive registration, so publishing never has to call
  // an empty function.
  EXPECT_FALSE(owner_->Subscribe(nullptr).active());

  // A failed write publishes nothing.
  EXPECT_THAT(owner_->WriteAgentFile("main", "SOUL.md", "stale", 1), ErrorIs(&kErrMtimeConflict));
  EXPECT_THAT(owner_->WriteAgentFile("main", "notes.md", "x", 0), ErrorIs(&kErrUnknownIdentityFile));
  EXPECT_EQ(a.size(), 2u);
}

// The first write runs the callback, which removes itself and adds another subscriber. The second
// write reaches just the new one. Exactly one entry in later also shows that a subscriber added
// during a publish does not receive the change being published.
TEST_F(OwnerTest, CallbacksMayUnsubscribeThemselvesAndSubscribeOthers) {
  std::vector<Change> later;
  base::Registration self, other;
  int calls = 0;
  self = owner_->Subscribe([&](const Change&) {
    ++calls;
    self.Reset();
    other = Record(&later);
  });
  ASSERT_THAT(owner_->WriteAgentFile("main", "AGENTS.md", "a", 0), IsOk());
  ASSERT_THAT(owner_->WriteAgentFile("main", "AGENTS.md", "b", 0), IsOk());
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(later, ElementsAre(Identity("main")));
}

// There is nothing to compare here: the test passes if Reset returns without touching the
// destroyed Owner. A registration that kept a plain pointer to the Owner would use freed memory.
TEST_F(OwnerTest, RegistrationOutlivingTheOwnerDoesNothing) {
  std::vector<Change> seen;
  base::Registration reg = Record(&seen);
  owner_.reset();
  reg.Reset();
}

TEST_F(OwnerTest, JoiningCallerSeesTheNoticeAfterItsMutation) {
  std::vector<Change> seen;
  base::Registration reg = Record(&seen);
  base::Error err = scope_.WithProfileMutation([&](const profiles::MutationToken& token) -> base::Error {
    TRY(owner_->WriteAgentFileInMutation(token, "main", "MEMORY.md", "joined", 0));
    // The file is written at once but its notice is held until the caller's mutation ends, so a
    // subscriber does not act on a change while the mutation is still open.
    EXPECT_TRUE(seen.empty()) << "published inside the caller's mutation";
    return {};
  });
  ASSERT_THAT(err, IsOk());
  EXPECT_THAT(seen, ElementsAre(Identity("main")));
  EXPECT_EQ(dir_.Read("main", "MEMORY.md"), "joined");

  // A token whose mutation has ended, or another Profile's, is refused and writes nothing.
  profiles::MutationToken dead;
  ASSERT_THAT(scope_.WithProfileMutation([&](const profiles::MutationToken& token) -> base::Error {
    // The copy is valid while this callback runs and becomes stale when the mutation returns, so
    // the write below presents a token that was once good.
    dead = token;
    return {};
  }),
              IsOk());
  EXPECT_THAT(owner_->WriteAgentFileInMutation(dead, "main", "MEMORY.md", "late", 0),
              ErrorIs(&profiles::kErrInvalidMutationToken));
  // The second scope uses the same directory but another Profile id and its own gate. Its token is
  // live when used, so the refusal can only come from its belonging to another scope.
  profiles::Scope other(profiles::Profile{.id = "other"}, dir_.path(), std::make_shared<profiles::OperationGate>());
  ASSERT_THAT(other.WithProfileMutation([&](const profiles::MutationToken& token) -> base::Error {
    EXPECT_THAT(owner_->WriteAgentFileInMutation(token, "main", "MEMORY.md", "foreign", 0),
                ErrorIs(&profiles::kErrInvalidMutationToken));
    return {};
  }),
              IsOk());
  // Neither refused write may leave a trace: the body is still "joined" and the notice count is
  // still one.
  EXPECT_EQ(dir_.Read("main", "MEMORY.md"), "joined");
  EXPECT_EQ(seen.size(), 1u);
}

// A snapshot waits for running Agent work, while that work may still need to write. If the write
// queued behind the snapshot, each would wait for the other; this test shows that accepted work
// goes ahead.
TEST_F(OwnerTest, AcceptedWorkPassesAWaitingSnapshotAndIsLabelled) {
  std::vector<Change> seen;
  base::Registration reg = Record(&seen);
  std::optional<profiles::AgentWork> work = scope_.AcquireAgentWork("main");
  ASSERT_TRUE(work.has_value());
  std::atomic<bool> snapshot_taken{false};
  std::thread snapshot([&] {
    // Blocks until the Agent work is released. The snapshot is let go when the lambda returns, so
    // the thread leaves nothing held.
    base::Result<profiles::Snapshot> s = scope_.AcquireSnapshot(base::Context::Background());
    snapshot_taken = s.ok();
  });
  // Without this wait the write could run before the snapshot is queued, and the test would pass
  // without proving anything about their order.
  ASSERT_TRUE(base::testing::Eventually([&] { return profiles::GateProbe::SnapshotWaiters(scope_) > 0; }));
  ASSERT_THAT(owner_->WriteAgentFileFromAcceptedWork("main", "main", "USER.md", "from a turn", 0), IsOk());
  EXPECT_THAT(seen, ElementsAre(Identity("main", "main")));
  // Still false because the work is held, so the write did not get through by letting the snapshot
  // finish first.
  EXPECT_FALSE(snapshot_taken.load());
  // Releasing the work lets the snapshot proceed. It has to come before join, which would
  // otherwise wait forever.
  work.reset();
  snapshot.join();
  EXPECT_TRUE(snapshot_taken.load());
}

// Once a removal has finished, both Agent files and the shared USER.md refuse writes, so a late
// save cannot bring back a removed Profile's files.
TEST_F(OwnerTest, RemovedProfileRefusesWrites) {
  std::optional<profiles::RemovalGrant> grant = scope_.TryAcquireRemoval();
  ASSERT_TRUE(grant.has_value());
  grant->Finish(/*removed=*/true);
  EXPECT_THAT(owner_->WriteAgentFile("main", "SOUL.md", "x", 0), ErrorIs(&profiles::kErrProfileRemoved));
  EXPECT_THAT(owner_->WriteSharedUserFile("x", 0), ErrorIs(&profiles::kErrProfileRemoved));
}

TEST_F(OwnerTest, ReadsTreatMissingFilesAsEmpty) {
  EXPECT_EQ(owner_->ReadAgentFile("main", "USER.md").value(), FileBody{});
  // An unknown Agent reads like a missing file, so an empty result does not prove that the Agent
  // exists. Names outside the identity files and an empty id are still errors.
  EXPECT_EQ(owner_->ReadAgentFile("ghost", "SOUL.md").value(), FileBody{});
  EXPECT_THAT(owner_->ReadAgentFile("main", "agent.json"), ErrorIs(&kErrUnknownIdentityFile));
  EXPECT_THAT(owner_->ReadAgentFile("", "SOUL.md"), ErrorText("agents: empty agent id"));
  EXPECT_EQ(owner_->ReadAgentFile("main", "SOUL.md")->body, dir_.Read("main", "SOUL.md"));
}

TEST_F(OwnerTest, SharedUserFileChecksTheTimeUnderOneLock) {
  EXPECT_EQ(owner_->ReadSharedUserFile().value(), FileBody{});
  base::Result<int64_t> first = owner_->WriteSharedUserFile("me", 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(dir_.path() + "/USER.md"), "me");
  // The time returned by a write equals the one a later read reports, so a caller can save again
  // without reading first.
  EXPECT_EQ(owner_->ReadSharedUserFile()->mtime, *first);

  // Two saves of the same version through two owners of one file: one wins.
  std::unique_ptr<Owner> second = Owner::NewProfileOwner(scope_, nullptr, &runtime_, nullptr, nullptr, nullptr).value();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // Both threads start from this same time. Whichever writes first changes it, so the other
    // finds a mismatch and gets a conflict. If the check and the write were separate steps, both
    // could pass and wins would be 2.
    int64_t seen = owner_->ReadSharedUserFile()->mtime;
    std::atomic<int> wins{0}, conflicts{0};
    std::thread t1([&] {
      base::Result<int64_t> r = owner_->WriteSharedUserFile("one", seen);
      (r.ok() ? wins : conflicts)++;
      if (!r.ok()) {
        EXPECT_THAT(r, ErrorIs(&kErrMtimeConflict));
      }
    });
    std::thread t2([&] {
      base::Result<int64_t> r = second->WriteSharedUserFile("two", seen);
      (r.ok() ? wins : conflicts)++;
      if (!r.ok()) {
        EXPECT_THAT(r, ErrorIs(&kErrMtimeConflict));
      }
    });
    t1.join();
    t2.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ASSERT_EQ(conflicts.load(), 1) << "round " << round;
  }
}

TEST_F(OwnerTest, AgentFolderFindsBrokenAgentsToo) {
  EXPECT_EQ(owner_->AgentFolder("main").value(), dir_.root().AgentDir("main").value());
  // "{" is not valid JSON, so this Agent cannot be loaded, yet its folder is still found. A lookup
  // through the parsed configuration would miss it.
  dir_.Put("broken", "agent.json", "{");
  EXPECT_EQ(owner_->AgentFolder("broken").value(), dir_.root().AgentDir("broken").value());
  EXPECT_THAT(owner_->AgentFolder("ghost"), ErrorIs(&kErrAgentNotFound));
  EXPECT_THAT(owner_->AgentFolder(""), ErrorText("agents: empty agent id"));
  // AgentPath checks only the form of the id, not whether the Agent exists: "anything" gets a
  // path, while ".." is refused because it would climb out of the agents folder.
  EXPECT_EQ(owner_->AgentPath("anything").value(), dir_.path() + "/agents/anything");
  EXPECT_THAT(owner_->AgentPath(".."), ErrorText("paths: invalid agent id \"..\""));

  // Without a runtime AgentFolder fails, but AgentActivity falls back to an idle Activity instead
  // of an error.
  std::unique_ptr<Owner> bare = Owner::NewProfileOwner(scope_, nullptr, nullptr, nullptr, nullptr, nullptr).value();
  EXPECT_THAT(bare->AgentFolder("main"), ErrorText("agents: runtime not configured"));
  EXPECT_EQ(bare->AgentActivity("busy"), Activity{});
  EXPECT_EQ(owner_->AgentActivity("busy"), (Activity{true, 2}));
}

TEST_F(OwnerTest, InternalsOverTheProfileRoot) {
  EXPECT_EQ(owner_->AgentIDAvailable("main").value(), false);
  EXPECT_EQ(owner_->AgentIDAvailable("new").value(), true);
  EXPECT_THAT(owner_->AgentIDAvailable("New"), ErrorIs(&kErrInvalidAgentID));
  // A folder without an agent.json does not claim its id, so "bare" stays available. The scan
  // below, which still counts one Agent, leaves it out as well.
  std::filesystem::create_directories(dir_.root().AgentDir("bare").value());
  EXPECT_EQ(owner_->AgentIDAvailable("bare").value(), true);

  AgentKnobs knobs;
  knobs.preload_level = "max";
  ASSERT_THAT(owner_->WriteAgentKnobs("main", knobs), IsOk());
  EXPECT_EQ(owner_->ReadAgentKnobs("main")->preload_level, "max");
  EXPECT_EQ(owner_->ScanAgents()->size(), 1u);

  // An Agent without transcripts and an unknown Agent both give 0, so 0 means no time found, not
  // an error.
  EXPECT_EQ(owner_->LatestTranscriptMtime("main"), 0);
  EXPECT_EQ(owner_->LatestTranscriptMtime("ghost"), 0);
  dir_.Put("main", "memory/2025-01-01.md", "x");
  dir_.Put("main", "memory/notes.txt", "x");
  // This is a directory with a transcript's name, and its time is the moment of creation. The text
  // file gets a later time than the real transcript too. Taking the newest entry without checking
  // name and type would return one of these two instead of 1700000000000.
  std::filesystem::create_directories(dir_.AgentFile("main", "memory/2025-01-02.md"));
  testing::SetMtimeMs(dir_.AgentFile("main", "memory/2025-01-01.md"), 1700000000000);
  testing::SetMtimeMs(dir_.AgentFile("main", "memory/notes.txt"), 1800000000000);
  EXPECT_EQ(owner_->LatestTranscriptMtime("main"), 1700000000000);
}

TEST_F(OwnerTest, OnboardingPassThrough) {
  EXPECT_EQ(owner_->IsOnboardingPending("main").value(), false);
  // The mark is set through a separate manager on the same scope. The Owner then reports it
  // although it answered false just before, so it does not keep its earlier answer.
  ASSERT_THAT(NewProfileAgentManager(scope_).value()->MarkPending("main"), IsOk());
  EXPECT_EQ(owner_->IsOnboardingPending("main").value(), true);
  ASSERT_THAT(owner_->CompleteOnboarding("main"), IsOk());
  EXPECT_EQ(owner_->IsOnboardingPending("main").value(), false);
}

TEST_F(OwnerTest, Avatars) {
  // A managed reference is "avatar-", 64 lowercase hex digits and an extension. The URL adds the
  // Profile and Agent ids in front of it.
  const std::string hex(64, 'a');
  const std::string ref = "avatar-" + hex + ".png";
  const std::string url = "/identity-images/profiles/work/agents/main/" + ref;
  // The current URL sent back reduces to the reference and prepares nothing.
  base::Result<PreparedAvatar> same = owner_->PrepareAvatar("main", url);
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->reference, ref);
  EXPECT_FALSE(same->picture.has_value());
  // The URL is reduced to its reference only when both ids match those inside it. With another
  // Agent or another Profile it comes back unchanged.
  EXPECT_EQ(owner_->AgentAvatarReference("work", "other", url), url);
  EXPECT_EQ(owner_->AgentAvatarReference("home", "main", url), url);
  // Another Agent's URL starts with "/" and is read as a local file.
  EXPECT_THAT(owner_->PrepareAvatar("other", url), ErrorHasSubstr("agents: "));
  // An emoji, an outside URL and an empty value are not managed pictures, so they pass unchanged
  // both when saved and when displayed.
  for (const char* kept : {"🦉", "https://example.com/a.png", ""}) {
    EXPECT_EQ(owner_->PrepareAvatar("main", kept)->reference, kept);
    EXPECT_EQ(owner_->ProjectDisplay(Display{.avatar = kept}, "main").avatar, kept);
  }
  // Display is the reverse of PrepareAvatar: the stored reference becomes the full URL again, and
  // the other fields are kept.
  EXPECT_EQ(owner_->ProjectDisplay(Display{.avatar = ref, .color = "#fff"}, "main"),
            (Display{.avatar = url, .color = "#fff"}));

  // A local picture file is stored once, by content.
  platform::imageasset::internal::Image pixels = platform::imageasset::internal::Image::Transparent(4, 4);
  for (uint8_t& b : pixels.pix) b = 200;
  std::string picture_path = dir_.path() + "/picture.png";
  base::testing::WriteFileOrDie(picture_path, platform::imageasset::internal::EncodePNG(pixels).value());
  base::Result<PreparedAvatar> fresh = owner_->PrepareAvatar("main", picture_path);
  ASSERT_THAT(fresh, IsOk());
  ASSERT_TRUE(fresh->picture.has_value());
  std::string stored = owner_->StoreAvatar("main", fresh->reference, fresh->picture).value();
  // Storing the same picture again returns the same name, so a repeated save adds no second file.
  // With no picture, the reference is handed back as given.
  EXPECT_EQ(owner_->StoreAvatar("main", fresh->reference, fresh->picture).value(), stored);
  EXPECT_EQ(owner_->StoreAvatar("main", "kept", std::nullopt).value(), "kept");
  // Mode 0600 lets only the file's owner read and write the picture.
  EXPECT_EQ(testing::ModeOf(dir_.AgentFile("main", stored)), 0600u);

  // Only the current picture is served.
  EXPECT_THAT(owner_->AvatarAsset("main", stored), ErrorText("agents: avatar is not current"));
  Agent change;
  // Storing the file does not make it current. It is served only after the Agent's own display
  // names it, which is why the same request failed before this update.
  change.display.avatar = stored;
  ASSERT_THAT(owner_->registry()->Update("main", change, {}), IsOk());
  base::Result<AvatarFile> asset = owner_->AvatarAsset("main", stored);
  ASSERT_THAT(asset, IsOk());
  EXPECT_EQ(asset->path, dir_.AgentFile("main", stored));
  EXPECT_EQ(asset->media_type, "image/png");
  // Uppercase hex digits and a leading folder are both refused, so a reference has one spelling
  // and cannot point into another directory.
  EXPECT_THAT(owner_->AvatarAsset("main", "avatar-" + std::string(64, 'A') + ".png"),
              ErrorText("agents: invalid avatar reference"));
  EXPECT_THAT(owner_->AvatarAsset("main", "x/" + ref), ErrorText("agents: invalid avatar reference"));

  ASSERT_THAT(owner_->RemoveAvatar("main", stored), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir_.AgentFile("main", stored)));
  // Removal can be repeated: a picture already gone and a name that is not a managed reference
  // both count as success.
  EXPECT_THAT(owner_->RemoveAvatar("main", stored), IsOk());
  EXPECT_THAT(owner_->RemoveAvatar("main", "not-managed.png"), IsOk());
}

TEST(AssistantOwnerTest, WorksOnTheHomeWithoutAGate) {
  ProfileDir home;
  // The home directory is taken from this variable, so it is set before the Owner and registry are
  // made and the writes below land in the temporary folder.
  base::testing::ScopedEnv env("TARNWICK_HOME", home.path().c_str());
  FakeRuntime runtime;
  std::unique_ptr<Owner> owner = Owner::NewOwner(nullptr, &runtime, NewRegistry(), nullptr);
  ASSERT_THAT(owner->registry()->EnsureBootstrapped("assistant"), IsOk());
  std::vector<Change> seen;
  base::Registration reg = owner->Subscribe([&](const Change& c) { seen.push_back(c); });
  ASSERT_THAT(owner->WriteAgentFile("assistant", "MEMORY.md", "notes", 0), IsOk());
  // An Owner made without a Profile scope publishes an empty Profile id, while the avatar URLs it
  // builds, checked below, use "default" in that place.
  EXPECT_THAT(seen, ElementsAre(Change{"", "identity", "assistant", ""}));
  EXPECT_EQ(home.Read("assistant", "MEMORY.md"), "notes");
  ASSERT_THAT(owner->WriteSharedUserFile("about me", 0), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(home.path() + "/USER.md"), "about me");
  EXPECT_EQ(owner->AgentFolder("assistant").value(), home.root().AgentDir("assistant").value());
  EXPECT_EQ(owner->ProjectDisplay(Display{.avatar = "avatar-" + std::string(64, 'b') + ".jpg"}, "main").avatar,
            "/identity-images/profiles/default/agents/main/avatar-" + std::string(64, 'b') + ".jpg");
  // "main" was never bootstrapped here and has nothing pending, and completing its onboarding
  // still succeeds.
  ASSERT_THAT(owner->CompleteOnboarding("main"), IsOk());
}

}  // namespace
}  // namespace domain::agents
