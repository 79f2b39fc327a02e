// The per-Profile runtime set over a real Profiles Owner and desktop lifecycle.

#include "app/profile_runtimes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/editor.h"
#include "domain/inputsources/owner.h"
#include "domain/memory/public/store.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/public/package/package.h"
#include "domain/tasks/errors.h"

namespace app {
namespace {

namespace profiles = domain::profiles;
namespace lifecycle = domain::desktoplifecycle;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Launch preparation that is sealed from the start, or when told.
class Launch : public lifecycle::LaunchProvider {
 public:
  explicit Launch(bool sealed) : state_{sealed ? "sealed" : "choose", "test"} {}
  lifecycle::LaunchState GetLaunchState() override { return state_; }
  base::Partial<lifecycle::LaunchState> PrepareLaunch(const base::Context&, bool) override {
    return {state_, base::Error()};
  }
  base::Registration SubscribeLaunch(std::function<void(const lifecycle::LaunchState&)> cb) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(cb);
    return base::Registration([this] {
      std::lock_guard lock(mu_);
      callback_ = nullptr;
    });
  }
  void Seal() {
    std::function<void(const lifecycle::LaunchState&)> cb;
    {
      std::lock_guard lock(mu_);
      cb = callback_;
    }
    if (cb) cb({"sealed", "test"});
  }

 private:
  lifecycle::LaunchState state_;
  std::mutex mu_;
  std::function<void(const lifecycle::LaunchState&)> callback_;
};

struct World {
  explicit World(bool sealed) : launch(sealed), life(&launch, [] { return base::Result<bool>(false); }) {
    owner = MUST(profiles::Owner::Open(home, AgentScaffolder()));
    (void)MUST(owner->Create({"work", "Work", "", "", ""}));
    base::testing::WriteFileOrDie(dir.Join("home/profiles/bad/profile.json"), "{");
    EXPECT_THAT(life.Start(base::Context::Background()), IsOk());
  }
  ~World() {
    if (set) set->Close();
    life.Stop();
  }
  ProfileRuntimeSet::Core Core() {
    return {.profiles = owner.get(),
            .lifecycle = &life,
            .agent_registry = domain::agents::NewRegistry(),
            .sessions = sessions.get()};
  }
  // In memory: these tests are about what runs in which Profile, and the syncs of the Profiles,
  // Skills and Tasks they make and install would only make them wait on the disk.
  base::testing::TempDir dir{base::testing::InMemory{}};
  std::string home = dir.Join("home");
  base::testing::ScopedEnv env{"TARNWICK_HOME", home.c_str()};
  // The default Profile's Skills start with the one-off cleanup of the user-wide Skill folders.
  base::testing::ScopedEnv claude_skills{"TARNWICK_CLAUDE_SKILLS_DIR", dir.Join("user/.claude/skills").c_str()};
  base::testing::ScopedEnv agents_skills{"TARNWICK_AGENTS_SKILLS_DIR", dir.Join("user/.agents/skills").c_str()};
  Launch launch;
  lifecycle::Owner life;
  std::unique_ptr<profiles::Owner> owner;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions =
      std::move(domain::conversation::sessions::Manager::Open(home + "/state/sessions.json")).release_value();
  std::unique_ptr<ProfileRuntimeSet> set;
};

TEST(ProfileRuntimeSetTest, RuntimesRegisterFromInsideTheirBuildAndGoWithTheirProfile) {
  World w(/*sealed=*/true);
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  // Built at start for every Profile that is not broken; in the ordinary phase the lifecycle
  // enabled each at once, from inside the host's build.
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  EXPECT_EQ(work->enabled_count(), 1);
  EXPECT_EQ(work->LifecycleLogName(), "Profile \"work\"");
  EXPECT_EQ(MUST(w.set->Ensure("default"))->enabled_count(), 1);
  EXPECT_EQ(MUST(w.set->Ensure("work")), work);
  EXPECT_THAT(w.set->Ensure(""), ErrorIs(&kErrExplicitProfileID));
  EXPECT_THAT(w.set->Ensure("bad"), ErrorIs(&profiles::kErrProfileNotFound));

  // The set is the Owner's removal coordinator: the runtime goes with its Profile.
  ASSERT_THAT(w.owner->Remove({"work", "Work"}), IsOk());
  EXPECT_THAT(w.set->Ensure("work"), ErrorIs(&profiles::kErrProfileNotFound));
  // A new Profile gets its runtime on first use, enabled at once.
  (void)MUST(w.owner->Create({"home", "Home", "", "", ""}));
  EXPECT_EQ(MUST(w.set->Ensure("home"))->enabled_count(), 1);
}

TEST(ProfileRuntimeSetTest, RuntimesWaitForTheOrdinaryPhaseAndComeBackAfterAnUpdate) {
  World w(/*sealed=*/false);
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  EXPECT_EQ(work->enabled_count(), 0);
  w.launch.Seal();
  EXPECT_EQ(work->enabled_count(), 1);

  // Around an update install: down (Ensure busy), then rebuilt with the install's token.
  profiles::Scope scope = MUST(w.owner->Resolve("work"));
  profiles::ProfileResume resume = MUST(w.set->SuspendProfile("work"));
  EXPECT_THAT(w.set->Ensure("work"), ErrorIs(&profiles::kErrProfileBusy));
  base::Result<profiles::Snapshot> snapshot = scope.AcquireSnapshot(base::Context::Background());
  ASSERT_THAT(snapshot, IsOk());
  profiles::MutationToken token = snapshot->MakeToken();
  EXPECT_THAT(std::move(resume)(token), IsOk());
  std::shared_ptr<ProfileRuntime> rebuilt = MUST(w.set->Ensure("work"));
  EXPECT_NE(rebuilt, work);
  EXPECT_EQ(rebuilt->enabled_count(), 1);
  (void)token.End();
  snapshot->Release();
  EXPECT_THAT(w.set->RecoverProfile("work"), IsOk());
}

TEST(ProfileRuntimeSetTest, SkillsStartWithTheRuntimeAndAnnounceTheirChanges) {
  World w(/*sealed=*/true);
  std::mutex mu;
  std::vector<std::string> events;
  auto seen = [&] {
    std::lock_guard lock(mu);
    return events;
  };
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  const std::string root = work->scope().root;
  EXPECT_TRUE(std::filesystem::is_directory(root + "/skills"));  // Start made and watches it
  EXPECT_THAT(w.set->ResolveSkills(""), ErrorIs(&kErrExplicitProfileID));
  EXPECT_EQ(&*MUST(w.set->ResolveSkills("work")), &work->skills());

  // Nothing is announced before the window's emitter exists.
  base::testing::WriteFileOrDie(root + "/skills/early/SKILL.md", "---\ndescription: x\n---\n");
  ASSERT_TRUE(
      base::testing::Eventually([&] { return std::filesystem::exists(root + "/state/skill-assignments.json"); }));
  w.set->SetSkillsEmitter(platform::webapp::runtime::Emitter([&](platform::webapp::runtime::Event e) {
    std::lock_guard lock(mu);
    events.push_back(e.name + " " + e.data);
  }));
  // A Skill folder dropped in by hand is announced for its Profile.
  base::testing::WriteFileOrDie(root + "/skills/notes/SKILL.md", "---\ndescription: Notes\n---\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return !seen().empty(); }));
  EXPECT_EQ(seen().front(), R"(skills:changed {"profileId":"work"})");
  // A new Agent gets the library's links as soon as it exists.
  ASSERT_THAT(work->agents().CreateAgent({.agent_id = "main", .name = "Main"}), IsOk());
  EXPECT_EQ(std::filesystem::read_symlink(root + "/agents/main/.agents/skills/tarvo-notes"), root + "/skills/notes");
  EXPECT_EQ(std::filesystem::read_symlink(root + "/agents/main/.claude/skills"), "../.agents/skills");

  // Disabled, the runtime's Skills watch nothing more.
  work->Disable();
  EXPECT_TRUE(work->skills().WatchedForTest().empty());
}

TEST(ProfileRuntimeSetTest, EveryProfileHasItsAgentsOwnerAndHalvorHasOneOfHisOwn) {
  World w(/*sealed=*/true);
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  // Halvor's folder is made before any Profile is built; a fresh home gets no main Agent.
  EXPECT_TRUE(std::filesystem::is_directory(w.home + "/agents/assistant/memory"));
  EXPECT_THAT(Slurp(w.home + "/agents/assistant/agent.json"), HasSubstr("\"knobs\""));
  EXPECT_THAT(Slurp(w.home + "/agents/assistant/agent.json"), Not(HasSubstr("\"name\"")));
  EXPECT_FALSE(std::filesystem::exists(w.home + "/agents/main"));

  domain::agents::Owner* halvor = w.set->halvor_agents().get();
  ASSERT_NE(halvor, nullptr);
  struct Case {
    std::string profile, agent;
    std::string want;  // the Owner's Profile ID ("" for Halvor's), or the error text
    bool error = false;
  };
  for (const Case& c : std::vector<Case>{
           {"", "assistant", ""},
           {"nope", "assistant", ""},
           {"work", "assistant", ""},
           {"work", "main", "work"},
           {"default", "scout", "default"},
           {"", "main", "desktop: explicit Profile ID is required", true},
           {"bad", "main", "profiles: Profile not found: bad", true},
       }) {
    SCOPED_TRACE(c.profile + "/" + c.agent);
    base::Result<std::shared_ptr<domain::agents::Owner>> got = w.set->ResolveAgentOwner(c.profile, c.agent);
    if (c.error) {
      EXPECT_THAT(got, ErrorText(c.want));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ((*got)->profile().profile.id, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(got->get(), halvor);
    }
  }
  EXPECT_THAT(w.set->ResolveAgents(""), ErrorIs(&kErrExplicitProfileID));

  // One Owner per runtime, over the runtime's own registry and the Profile's folders.
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  std::shared_ptr<domain::agents::Owner> agents = MUST(w.set->ResolveAgents("work"));
  EXPECT_EQ(agents.get(), &work->agents());
  EXPECT_EQ(agents->registry(), work->agent_registry());
  domain::agents::Agent scout;
  scout.name = "Scout";
  ASSERT_THAT(work->agent_registry()->Create("scout", scout), IsOk());
  std::vector<domain::agents::Change> seen;
  base::Registration reg = agents->Subscribe([&](const domain::agents::Change& c) { seen.push_back(c); });
  ASSERT_THAT(agents->WriteAgentFile("scout", "SOUL.md", "Curious.", 0), IsOk());
  EXPECT_EQ(Slurp(w.home + "/profiles/work/agents/scout/SOUL.md"), "Curious.");
  EXPECT_EQ(seen, (std::vector<domain::agents::Change>{{"work", "identity", "scout", ""}}));
  // The Agent runtime is a member: each Owner reaches its own Agents' folders through it.
  EXPECT_EQ(MUST(agents->AgentFolder("scout")), w.home + "/profiles/work/agents/scout");
  EXPECT_THAT(halvor->AgentFolder("assistant"), IsOk());

  // A resolved Owner stays usable while its holder keeps it, also once the Profile is gone.
  reg.Reset();
  ASSERT_THAT(w.owner->Remove({"work", "Work"}), IsOk());
  EXPECT_THAT(agents->ReadAgentFile("scout", "SOUL.md"), IsOk());
}

// A package made of one Profile's Agents and Groups, through the archive, installs as a new
// Profile through the set's Agents installer: the files land on disk as they were, and the new
// Profile's runtime lists the Agents in their Group.
TEST(ProfileRuntimeSetTest, APackageOfOneProfileInstallsItsAgentsAndGroupsIntoANewOne) {
  World w(/*sealed=*/true);
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  std::shared_ptr<domain::agents::Owner> work = MUST(w.set->ResolveAgents("work"));
  domain::agents::GroupSummary team = MUST(work->CreateGroup({.profile_id = "work", .name = "Team", .emoji = "🧭"}));
  for (const auto& [id, name, group] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"main", "Main", ""}, {"scout", "Scout", team.id}}) {
    ASSERT_THAT(
        work->CreateAgent(
            {.profile_id = "work", .agent_id = id, .name = name, .group = group, .display = {.color = "#22c55e"}}),
        IsOk())
        << id;
  }
  ASSERT_THAT(work->WriteAgentFile("scout", "SOUL.md", "Curious.\n", 0), IsOk());
  base::testing::WriteFileOrDie(w.home + "/profiles/work/agents/scout/notes/field.md", "North ridge.\n");

  domain::agents::Distribution distribution(w.set.get());
  namespace package = profiles::package;
  package::AgentDefinitions captured = MUST(distribution.CaptureProfileDefinition("work"));
  package::BuiltPackage built =
      package::BuildPackage({}, {}, {.presentation = {"Field Notes", "", "", "#336699"}, .agents = captured});
  ASSERT_THAT(built.error, IsOk());
  package::Package pulled = MUST(package::DecodePackageArchive(MUST(package::EncodePackageArchive(built.package))));
  profiles::PullRequest request;
  request.published_profile_id = "published_profile_0123456789abcdef0123456789abcdef";
  request.version = 1;
  request.id = "field";
  request.name = "Field Notes";
  request.image_choice = "none";
  base::Result<profiles::Scope> installed = w.owner->InstallPackage(
      base::Context::Background(), {request.published_profile_id, 1, std::move(pulled), ""}, request);
  ASSERT_THAT(installed, IsOk());

  const std::string from = w.home + "/profiles/work/", to = w.home + "/profiles/field/";
  for (const char* file : {"agents/main/AGENTS.md", "agents/main/SOUL.md", "agents/main/MEMORY.md",
                           "agents/scout/SOUL.md", "agents/scout/notes/field.md"}) {
    EXPECT_EQ(Slurp(to + file), Slurp(from + file)) << file;
  }
  EXPECT_THAT(Slurp(to + "agents/scout/agent.json"), HasSubstr("\"Scout\""));
  EXPECT_THAT(Slurp(to + "groups/" + team.id + "/group.json"), HasSubstr("\"Team\""));
  EXPECT_THAT(Slurp(to + "groups/order.json"), HasSubstr(team.id));

  std::shared_ptr<domain::agents::Owner> field = MUST(w.set->ResolveAgents("field"));
  std::vector<std::string> listed;
  for (const domain::agents::AgentSummary& a : MUST(field->ListAgents())) {
    listed.push_back(a.id + ":" + a.name + ":" + a.group + ":" + a.display.color);
  }
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("main:Main::#22c55e", "scout:Scout:" + team.id + ":#22c55e",
                                                      "assistant:Halvor::#fcd34d"));
}

// Skills travel whole: capture, the package and its archive, and the install of a new Profile
// through the Profiles owner, as the runtime set wires it.
TEST(ProfileRuntimeSetTest, APackageCarriesTheSkillsWholeIntoANewProfile) {
  World w(/*sealed=*/true);
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  std::shared_ptr<domain::agents::Owner> work = MUST(w.set->ResolveAgents("work"));
  for (const char* id : {"main", "scout"})
    ASSERT_THAT(work->CreateAgent({.profile_id = "work", .agent_id = id, .name = id}), IsOk()) << id;
  std::shared_ptr<domain::skills::Manager> skills = MUST(w.set->ResolveSkills("work"));
  base::Context ctx = base::Context::Background();
  ASSERT_THAT(skills->CreateGroup("Tool Kit"), IsOk());
  ASSERT_THAT(skills->Create(ctx, {"Formatter", "tool-kit", "Formats", "Run it.", std::nullopt}), IsOk());
  ASSERT_THAT(skills->Create(ctx, {"Scouting", "", "Looks", "", domain::skills::Assignment{false, {"scout"}, {}}}),
              IsOk());
  const std::string from = w.home + "/profiles/work/", to = w.home + "/profiles/field/";
  base::testing::WriteFileOrDie(from + "skills/tool-kit/formatter/run.sh", "#!/bin/sh\n");
  ::chmod((from + "skills/tool-kit/formatter/run.sh").c_str(), 0750);
  ASSERT_THAT(skills->MoveSkillDirectoryItem(ctx, {"group", "tool-kit", "", ""}), IsOk());

  namespace package = profiles::package;
  domain::agents::Distribution agents(w.set.get());
  package::AgentDefinitions captured = MUST(agents.CaptureProfileDefinition("work"));
  std::vector<std::string> agent_ids;
  for (const package::AgentDefinition& a : captured.agents) agent_ids.push_back(a.id);
  domain::skills::Distribution& distribution = w.set->skill_distribution();
  // A Skill that names an Agent left out of the package stops the capture.
  EXPECT_THAT(distribution.CaptureProfileDefinition("work", {"main"}),
              ErrorText("skills: Skill \"tarvo-scouting\" names unknown Agent \"scout\""));
  package::SkillDefinitions skill_defs = MUST(distribution.CaptureProfileDefinition("work", agent_ids));
  package::BuiltPackage built = package::BuildPackage(
      {}, {}, {.presentation = {"Field Notes", "", "", "#336699"}, .agents = captured, .skills = skill_defs});
  ASSERT_THAT(built.error, IsOk());
  std::string archive = MUST(package::EncodePackageArchive(built.package));
  profiles::PullRequest request;
  request.published_profile_id = "published_profile_0123456789abcdef0123456789abcdef";
  request.version = 1;
  request.id = "field";
  request.name = "Field Notes";
  request.image_choice = "none";

  // A tampered archive: a Skill's file moved beside its root. Nothing of it stays.
  package::Package hostile = MUST(package::DecodePackageArchive(archive));
  for (package::PackageFile& f : hostile.files) {
    if (f.path == "skills/scouting/SKILL.md") f.path = "skills/scouting2/SKILL.md";
  }
  EXPECT_THAT(w.owner->InstallPackage(ctx, {request.published_profile_id, 1, std::move(hostile), ""}, request),
              Not(IsOk()));
  EXPECT_FALSE(std::filesystem::exists(to));

  package::Package pulled = MUST(package::DecodePackageArchive(archive));
  ASSERT_THAT(w.owner->InstallPackage(ctx, {request.published_profile_id, 1, std::move(pulled), ""}, request), IsOk());
  for (const char* file :
       {"skills/tool-kit/formatter/SKILL.md", "skills/tool-kit/formatter/run.sh", "skills/scouting/SKILL.md",
        "skills/scouting/.tarnwick-skill.json", "state/skill-group-names.json"}) {
    EXPECT_EQ(Slurp(to + file), Slurp(from + file)) << file;
  }
  struct stat st {};
  ASSERT_EQ(::stat((to + "skills/tool-kit/formatter/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Packages carry the order of the Groups (the Skills' own places are the user's arrangement).
  EXPECT_THAT(Slurp(to + "state/skill-order.json"), HasSubstr("\"tool-kit\""));
  EXPECT_THAT(Slurp(to + "state/skill-order.json"), Not(HasSubstr("\"skill\"")));
  std::shared_ptr<domain::skills::Manager> field = MUST(w.set->ResolveSkills("field"));
  EXPECT_EQ(MUST(field->AssignmentsCopy()), MUST(skills->AssignmentsCopy()));
  // The links name the Skills where the Profile now is, not the stage they were made in.
  char link[4096];
  ssize_t n = ::readlink((to + "agents/scout/.agents/skills/tarvo-scouting").c_str(), link, sizeof link);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(link, static_cast<size_t>(n)), to + "skills/scouting");
  EXPECT_FALSE(std::filesystem::exists(to + "agents/main/.agents/skills/tarvo-scouting"));
  EXPECT_TRUE(std::filesystem::is_symlink(to + "agents/main/.agents/skills/tarvo-tool-kit-formatter"));
}

// The default Profile's Owner and Halvor's share the home's USER.md, one through the Profile
// gate, the other with none: the time check and the write still happen under one lock.
TEST(ProfileRuntimeSetTest, HalvorAndTheDefaultProfileRaceForTheHomeUserFile) {
  World w(/*sealed=*/true);
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  std::shared_ptr<domain::agents::Owner> main = MUST(w.set->ResolveAgentOwner("default", "main"));
  std::shared_ptr<domain::agents::Owner> halvor = MUST(w.set->ResolveAgentOwner("", "assistant"));
  ASSERT_THAT(main->WriteSharedUserFile("first", 0), IsOk());
  for (int round = 0; round < 10; ++round) {
    int64_t mtime = MUST(halvor->ReadSharedUserFile()).mtime;
    std::atomic<int> wins{0}, conflicts{0};
    auto save = [&](domain::agents::Owner* owner, const char* text) {
      base::Result<int64_t> r = owner->WriteSharedUserFile(text, mtime);
      if (r.ok()) {
        ++wins;
      } else if (base::Is(r.error(), domain::agents::kErrMtimeConflict)) {
        ++conflicts;
      }
    };
    std::thread a(save, main.get(), "from the Profile");
    std::thread b(save, halvor.get(), "from Halvor");
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ASSERT_EQ(conflicts.load(), 1) << "round " << round;
  }
  EXPECT_EQ(Slurp(w.home + "/USER.md"), MUST(main->ReadSharedUserFile()).body);
}

// The global input-sources Owner and the home-rooted default Profile's share <home>/output.
// Rebuilding the default Profile's runtime while the global Owner takes an upload leaves that
// upload whole, and the staging file of the old runtime's Owner, which nobody holds now, goes.
// Uploads keep a reserve of free space that a small machine's memory-backed temporary folder
// lacks, so both Owners see a volume of their own with room to spare.
TEST(ProfileRuntimeSetTest, ARuntimeRebuiltDuringAnUploadLeavesItWhole) {
  namespace inputs = domain::inputsources;
  struct RoomyVolume final : inputs::VolumeProbe {
    base::Result<inputs::VolumeUsage> Inspect(const std::string&) const override {
      return inputs::VolumeUsage{"7:9", 100'000'000'000ULL};
    }
  } volume;
  World w(/*sealed=*/true);
  base::testing::WriteFileOrDie(w.home + "/agents/main/agent.json", R"({"id":"main","name":"main"})");
  std::unique_ptr<inputs::Owner> global = inputs::Owner::OpenOwner(nullptr, {.volume_probe = &volume});
  ASSERT_THAT(global->startup_error(), IsOk());
  ProfileRuntimeSet::Core core = w.Core();
  core.input_sources = global.get();
  core.upload_volumes = &volume;
  w.set = MUST(ProfileRuntimeSet::New(core));

  auto file = [](const std::string& name, const std::string& content) {
    inputs::ManifestItem m{"c-" + name, "file", name, static_cast<int64_t>(content.size()), 1000, {}};
    for (const inputs::IdentityRange& r : inputs::IdentityRanges(m.size))
      m.identity_slices.push_back(
          {r.offset, content.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length))});
    return m;
  };
  std::string content(600000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 251) % 23);
  const std::string uploads = w.home + "/output/main/uploads";
  auto staged = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(uploads + "/.staging", ec))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };

  base::Result<inputs::Batch> kept =
      global->Begin({"browser:s1", "b1", "composer", "main", "", {file("kept.bin", content)}});
  ASSERT_THAT(kept, IsOk());
  const std::string kept_id = kept->items[0].item_id;
  ASSERT_THAT(global->Append({"browser:s1", kept_id, 0, content.substr(0, inputs::kMaxUploadChunkBytes)}), IsOk());
  {
    std::shared_ptr<inputs::Owner> profile = MUST(w.set->ResolveInputSources("default"));
    ASSERT_NE(profile.get(), global.get());
    ASSERT_THAT(profile->Begin({"browser:s2", "b2", "composer", "main", "", {file("orphan.bin", content)}}), IsOk());
  }
  ASSERT_EQ(staged().size(), 2u);

  // The rebuild: the old runtime and its Owner go, the new Owner's clean-up runs.
  profiles::Scope scope = MUST(w.owner->Resolve("default"));
  profiles::ProfileResume resume = MUST(w.set->SuspendProfile("default"));
  base::Result<profiles::Snapshot> snapshot = scope.AcquireSnapshot(base::Context::Background());
  ASSERT_THAT(snapshot, IsOk());
  profiles::MutationToken token = snapshot->MakeToken();
  ASSERT_THAT(std::move(resume)(token), IsOk());
  (void)token.End();
  snapshot->Release();
  ASSERT_THAT(w.set->RecoverProfile("default"), IsOk());
  ASSERT_THAT(MUST(w.set->ResolveInputSources("default"))->startup_error(), IsOk());
  EXPECT_EQ(staged(), (std::vector<std::string>{kept_id + ".part"}));

  for (int64_t off = inputs::kMaxUploadChunkBytes; off < static_cast<int64_t>(content.size());
       off += inputs::kMaxUploadChunkBytes) {
    ASSERT_THAT(global->Append({"browser:s1", kept_id, off,
                                content.substr(static_cast<size_t>(off), inputs::kMaxUploadChunkBytes)}),
                IsOk());
  }
  EXPECT_EQ(Slurp(uploads + "/kept.bin"), content);
  EXPECT_FALSE(std::filesystem::exists(uploads + "/orphan.bin"));
  EXPECT_TRUE(staged().empty());
}

// The Profiles Owner makes the default Profile's main Agent through the Agents' scaffolder,
// on a home that already holds Profile content; a fresh home shows Halvor and gets none.
TEST(ProfileRuntimeSetTest, TasksStartWithTheRuntimeAndServeTheirNeighbours) {
  // The clock and the signal outlive the set.
  base::FakeClock clock(std::chrono::system_clock::now());
  auto [ready_ctx, ready] = base::WithCancel(base::Context::Background());
  World w(/*sealed=*/true);
  ProfileRuntimeSet::Core core = w.Core();
  core.readiness_check = ready_ctx.done();
  core.tasks_clock = &clock;
  w.set = MUST(ProfileRuntimeSet::New(core));
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  EXPECT_THAT(w.set->ResolveTasks(""), ErrorIs(&kErrExplicitProfileID));
  EXPECT_THAT(w.set->ResolveTaskOwner(""), ErrorIs(&kErrExplicitProfileID));
  TaskScope scope = MUST(w.set->ResolveTasks("work"));
  EXPECT_EQ(scope.profile_id, "work");
  EXPECT_EQ(scope.owner.get(), &work->tasks());
  EXPECT_EQ(scope.registry.get(), work->agent_registry().get());
  EXPECT_NE(scope.input_sources, nullptr);
  EXPECT_EQ(MUST(w.set->ResolveTaskOwner("work")).get(), &work->tasks());
  EXPECT_EQ(work->tasks().ProfileID(), "work");

  // An hourly Task: nothing is examined before the providers' readiness check has finished;
  // the first pass after it finds the two starts that fell due meanwhile. Without a provider
  // the Agent cannot run, so the window is recorded "skipped".
  ASSERT_THAT(work->agents().CreateAgent({.agent_id = "main", .name = "Main"}), IsOk());
  ASSERT_THAT(work->agents().CreateAgent({.agent_id = "scout", .name = "Scout"}), IsOk());
  domain::tasks::Draft d;
  d.name = "Digest";
  d.agent_id = "scout";
  d.prompt = "Summarise the day";
  d.schedule_enabled = true;
  d.schedule = domain::tasks::Schedule{.kind = "interval", .interval = {1, "hours"}, .catch_up = true};
  domain::tasks::Task task = MUST(work->tasks().Create(d));
  clock.Advance(std::chrono::hours(2) + std::chrono::minutes(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(MUST(work->tasks().ListRuns({})).empty());
  ready();
  ASSERT_TRUE(base::testing::Eventually([&] { return !MUST(work->tasks().ListRuns({.status = "skipped"})).empty(); }));
  domain::tasks::RunRecord run = MUST(work->tasks().ListRuns({})).front();
  EXPECT_EQ(run.scheduled_starts.count, 2);
  EXPECT_THAT(run.skip_reason, ::testing::StartsWith("scheduled start skipped: "));

  // The conversation reads the run back for its history: the marker shows that its record
  // still exists, and no longer once the Task is gone.
  domain::memory::Store* memory = MUST(work->agent_runtime().MemoryStore("scout"));
  ASSERT_THAT(memory->AppendTranscriptTaskRunMarker({run.created_at, "in-app-default", task.id, run.id, "", "skipped"}),
              IsOk());
  auto marker = [&] {
    domain::conversation::RecentTranscript page =
        MUST(work->conversation().GetTranscriptPage({.agent_id = "scout", .stream = "in-app-default"}));
    for (const domain::conversation::TranscriptBubble& b : page.bubbles) {
      if (b.kind == "task-run") return b;
    }
    return domain::conversation::TranscriptBubble{};
  };
  EXPECT_TRUE(marker().task_run_active);
  EXPECT_EQ(marker().task_name, "Digest");

  // The Agents Owner asks the Tasks before it deletes an Agent.
  domain::tasks::RunRecord waiting = run;
  waiting.id = "run_waiting";
  waiting.status = "queued";
  ASSERT_THAT(work->task_store().SaveRunRecord(waiting), IsOk());
  EXPECT_THAT(work->agents().DeleteAgent({.agent_id = "scout", .confirmation_name = "Scout"}),
              ErrorIs(&domain::tasks::kErrAgentHasActiveRun));
  ASSERT_THAT(work->tasks().Cancel(task.id, "run_waiting"), IsOk());
  ASSERT_THAT(work->tasks().Delete(task.id), IsOk());
  EXPECT_FALSE(marker().task_run_active);

  // Disabled, the Tasks stop with the Skills; enabled again, they start again.
  work->Disable();
  ASSERT_THAT(work->Enable(base::Context::Background()), IsOk());
}

TEST(ProfileRuntimeSetTest, ATasksStartThatFailsFailsTheEnable) {
  World w(/*sealed=*/true);
  // A file where the tasks folder belongs: the run index cannot be built.
  std::string root = MUST(w.owner->Resolve("work")).root;
  std::filesystem::remove_all(root + "/tasks");
  base::testing::WriteFileOrDie(root + "/tasks", "not a folder");
  w.set = MUST(ProfileRuntimeSet::New(w.Core()));
  std::shared_ptr<ProfileRuntime> work = MUST(w.set->Ensure("work"));
  EXPECT_EQ(work->enabled_count(), 0);
  base::Error err = work->Enable(base::Context::Background());
  EXPECT_THAT(err.Message(), ::testing::StartsWith("Profile \"work\" Tasks startup: "));
  std::filesystem::remove(root + "/tasks");
  work->Disable();
  ASSERT_THAT(work->Enable(base::Context::Background()), IsOk());
  EXPECT_EQ(work->enabled_count(), 1);
}

TEST(AgentScaffolderTest, OpeningTheHomeCompletesMainWithoutReplacingFiles) {
  base::testing::TempDir dir;
  std::string fresh = dir.Join("fresh");
  (void)MUST(profiles::Owner::Open(fresh, AgentScaffolder()));
  EXPECT_FALSE(std::filesystem::exists(fresh + "/agents/main"));

  std::string used = dir.Join("used");
  base::testing::WriteFileOrDie(used + "/USER.md", "Me.");
  base::testing::WriteFileOrDie(used + "/agents/main/SOUL.md", "Edited.");
  (void)MUST(profiles::Owner::Open(used, AgentScaffolder()));
  std::string main = used + "/agents/main/";
  EXPECT_EQ(Slurp(main + "SOUL.md"), "Edited.");
  EXPECT_THAT(Slurp(main + "agent.json"), HasSubstr("\"name\": \"main\""));
  EXPECT_NE(Slurp(main + "AGENTS.md"), "");
  EXPECT_TRUE(std::filesystem::exists(main + "MEMORY.md"));
  EXPECT_TRUE(std::filesystem::is_directory(main + "memory"));
  EXPECT_FALSE(std::filesystem::exists(main + "USER.md"));
}

}  // namespace
}  // namespace app
