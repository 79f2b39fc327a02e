// The Manager's start, stop and watch loop: a scripted watcher over the loop's edge cases, and
// the kernel's watcher over Skill folders made by hand.
#include "domain/skills/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::Eventually;
using base::testing::IsOk;
using base::testing::WriteFileOrDie;
using platform::fswatch::kChmod;
using platform::fswatch::kCreate;
using platform::fswatch::kOverflow;
using platform::fswatch::kRemove;
using platform::fswatch::kRename;
using platform::fswatch::kWrite;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::IsLink;

// A watcher the test feeds. Its state outlives the watcher the Manager owns.
struct FakeWatch {
  base::Mutex mu;
  base::CondVar cv;
  std::deque<WatchItem> queue GUARDED_BY(mu);
  std::set<std::string> watched GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  bool waiting GUARDED_BY(mu) = false;  // the loop waits for the next item
  int closes GUARDED_BY(mu) = 0;

  void Push(std::string path, uint32_t ops) { PushItem(WatchItem{WatchItem::kEvent, {std::move(path), ops}, {}}); }
  void PushItem(WatchItem item) { PushAll({std::move(item)}); }
  // Queued at once, as a burst the kernel already holds.
  void PushAll(std::vector<WatchItem> items) {
    base::MutexLock lock(mu);
    for (WatchItem& item : items) queue.push_back(std::move(item));
    waiting = false;
    cv.SignalAll();
  }
  // Waits until the loop has handled everything pushed so far.
  bool Idle() {
    return Eventually([this] {
      base::MutexLock lock(mu);
      return queue.empty() && waiting;
    });
  }
  std::vector<std::string> Watched() {
    base::MutexLock lock(mu);
    return {watched.begin(), watched.end()};
  }
};

class FakeWatcher final : public FileWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<FakeWatch> s) : s_(std::move(s)) {}
  base::Error Add(const std::string& path) override {
    base::MutexLock lock(s_->mu);
    s_->watched.insert(path);
    return {};
  }
  base::Error Close() override {
    base::MutexLock lock(s_->mu);
    s_->closed = true;
    ++s_->closes;
    s_->cv.SignalAll();
    return {};
  }
  WatchItem Next() override {
    base::MutexLock lock(s_->mu);
    while (s_->queue.empty() && !s_->closed) {
      s_->waiting = true;
      s_->cv.SignalAll();
      s_->cv.Wait(s_->mu);
    }
    if (s_->closed) return {};
    WatchItem item = std::move(s_->queue.front());
    s_->queue.pop_front();
    return item;
  }
  std::optional<WatchItem> Poll() override {
    base::MutexLock lock(s_->mu);
    if (s_->closed) return WatchItem{};
    if (s_->queue.empty()) return std::nullopt;
    WatchItem item = std::move(s_->queue.front());
    s_->queue.pop_front();
    return item;
  }
  base::Error Remove(const std::string& path) override {
    base::MutexLock lock(s_->mu);
    if (s_->watched.erase(path) == 0) return kErrNotWatched;
    return {};
  }

 private:
  std::shared_ptr<FakeWatch> s_;
};

class FakeAgents final : public AgentChangeSource {
 public:
  base::Registration Subscribe(std::function<void(const agents::Change&)> callback) override {
    int id = next_++;
    callbacks_[id] = std::move(callback);
    return base::Registration([this, id] { callbacks_.erase(id); });
  }
  void Publish(const agents::Change& c) {
    auto copy = callbacks_;
    for (auto& [id, cb] : copy) cb(c);
  }
  size_t subscribers() const { return callbacks_.size(); }

 private:
  int next_ = 0;
  std::map<int, std::function<void(const agents::Change&)>> callbacks_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
    m_->SetChangedHandler([this] { ++notices_; });
    m_->SetWatcherFactory([this]() -> base::Result<std::unique_ptr<FileWatcher>> {
      ++made_;
      last_ = std::make_shared<FakeWatch>();
      return std::unique_ptr<FileWatcher>(std::make_unique<FakeWatcher>(last_));
    });
  }
  void TearDown() override { m_->Stop(); }
  std::string S(std::string_view rel = "") const {
    return rel.empty() ? p_.Skills() : p_.Skills() + "/" + std::string(rel);
  }
  // Pushes an event and waits for the loop; the notices it sent.
  int Handle(const std::string& path, uint32_t ops) {
    int before = notices_;
    last_->Push(path, ops);
    EXPECT_TRUE(last_->Idle());
    return notices_ - before;
  }

  testing::ProfileFixture p_;
  std::unique_ptr<Manager> m_;
  std::atomic<int> notices_{0};
  int made_ = 0;
  std::shared_ptr<FakeWatch> last_;
};

TEST_F(WatchTest, StartMakesTheFolderAndWatchesTwoLevels) {
  p_.Agent("ann");
  p_.Skill("plain");
  std::filesystem::create_directories(S("plain/sub/deeper"));
  p_.Skill("tools/fmt");
  std::filesystem::create_directories(S("tools/fmt/sub"));
  ASSERT_EQ(::symlink(S("plain").c_str(), S("alias").c_str()), 0);
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("plain"), S("plain/sub"), S("tools"), S("tools/fmt")));
  EXPECT_EQ(m_->WatchedForTest(), last_->Watched());
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-plain")));

  testing::ProfileFixture empty;
  auto m = Manager::NewProfileManager(empty.registry(), empty.scope()).value();
  m->SetWatcherFactory(
      [] { return std::unique_ptr<FileWatcher>(std::make_unique<FakeWatcher>(std::make_shared<FakeWatch>())); });
  ASSERT_THAT(m->Start(base::Context::Background()), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat(empty.Skills().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_THAT(m->WatchedForTest(), ElementsAre(empty.Skills()));
  m->Stop();
}

TEST_F(WatchTest, EachCountedEventReconcilesAndAnnouncesOnce) {
  p_.Agent("ann");
  p_.Skill("a");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  struct Case {
    std::string name, path;
    uint32_t ops;
    int notices;
  };
  for (const Case& c : std::vector<Case>{
           {"SKILL.md written, no link changes", S("a/SKILL.md"), kWrite, 1},
           {"display name written", S("a/.tarnwick-skill.json"), kWrite, 1},
           {"other file written", S("a/notes.txt"), kWrite, 0},
           {"chmod", S("a/SKILL.md"), kChmod, 0},
           {"create of a file", S("a/notes.txt"), kCreate, 1},
       }) {
    EXPECT_EQ(Handle(c.path, c.ops), c.notices) << c.name;
  }
  // A new Skill made by hand: its link arrives with the event (the reconcile announces it).
  p_.Skill("b");
  EXPECT_EQ(Handle(S("b"), kCreate), 1);
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-b")));
  // Errors are logged and the loop goes on.
  last_->PushItem(WatchItem{WatchItem::kError, {}, base::Errorf("queue trouble")});
  EXPECT_EQ(Handle(S("a/SKILL.md"), kWrite), 1);
}

TEST_F(WatchTest, TheWatchedSetFollowsCreatesRenamesAndRemoves) {
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  // A Group made by hand, then a Skill in it: each watched by its own create event.
  std::filesystem::create_directories(S("team"));
  Handle(S("team"), kCreate);
  std::filesystem::create_directories(S("team/notes/sub"));
  Handle(S("team/notes"), kCreate);
  Handle(S("team/notes/sub"), kCreate);  // three levels down: counted, never watched
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("team"), S("team/notes")));
  // A Skill made with a first-level sub-folder at once: both watched.
  std::filesystem::create_directories(S("solo/scripts"));
  Handle(S("solo"), kCreate);
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("solo"), S("solo/scripts"), S("team"), S("team/notes")));
  // A file, or a link to a folder, is not watched.
  WriteFileOrDie(S("file"), "x");
  Handle(S("file"), kCreate);
  ASSERT_EQ(::symlink(S("team").c_str(), S("alias").c_str()), 0);
  Handle(S("alias"), kCreate);
  // Renamed: the old path and everything below leave; the new name comes with its create.
  std::filesystem::rename(S("team"), S("crew"));
  Handle(S("team"), kRename);
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("solo"), S("solo/scripts")));
  Handle(S("crew"), kCreate);
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("crew"), S("crew/notes"), S("solo"), S("solo/scripts")));
  EXPECT_EQ(m_->WatchedForTest(), last_->Watched());
  // A remove of a path never watched is no error; removing S ends all watching.
  Handle(S("file"), kRemove);
  Handle(S(), kRemove);
  EXPECT_TRUE(last_->Watched().empty());
}

TEST_F(WatchTest, OverflowRebuildsTheWatchedSetAndAnnouncesOnce) {
  p_.Agent("ann");
  p_.Skill("kept");
  p_.Skill("gone");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  // Notices lost: "gone" was deleted, "team/new" made, without any event.
  std::filesystem::remove_all(S("gone"));
  p_.Skill("team/new");
  int before = notices_;
  last_->Push("", kOverflow);
  ASSERT_TRUE(last_->Idle());
  EXPECT_EQ(notices_ - before, 1);
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("kept"), S("team"), S("team/new")));
  EXPECT_EQ(m_->WatchedForTest(), last_->Watched());
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-team-new")));
  EXPECT_FALSE(testing::Exists(p_.Link("ann", "tarvo-gone")));
  // With nothing to change it still announces once.
  EXPECT_EQ(Handle("", kOverflow), 1);
}

TEST_F(WatchTest, AQueuedBurstRunsOneReconcile) {
  p_.Agent("ann");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  auto event = [](std::string path, uint32_t ops) { return WatchItem{WatchItem::kEvent, {std::move(path), ops}, {}}; };
  // Made, renamed and half removed by hand before the loop looks: one reconcile, one notice,
  // and the watched set still follows every event of the burst.
  for (int i = 0; i < 4; ++i) p_.Skill("s" + std::to_string(i));
  std::vector<WatchItem> burst;
  for (int i = 0; i < 4; ++i) burst.push_back(event(S("s" + std::to_string(i)), kCreate));
  for (int i = 0; i < 4; ++i) {
    std::filesystem::rename(S("s" + std::to_string(i)), S("r" + std::to_string(i)));
    burst.push_back(event(S("s" + std::to_string(i)), kRename));
    burst.push_back(event(S("r" + std::to_string(i)), kCreate));
  }
  for (int i = 0; i < 4; i += 2) {
    std::filesystem::remove_all(S("r" + std::to_string(i)));
    burst.push_back(event(S("r" + std::to_string(i)), kRemove));
  }
  burst.push_back(event(S("r1/notes.txt"), kWrite));  // not counted
  int before = notices_;
  last_->PushAll(std::move(burst));
  ASSERT_TRUE(last_->Idle());
  EXPECT_EQ(notices_ - before, 1);
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("r1"), S("r3")));
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-r1")));
  EXPECT_FALSE(testing::Exists(p_.Link("ann", "tarvo-s1")));
  // Lost notices inside a burst: the rebuild covers the whole burst, once.
  p_.Skill("team/new");
  before = notices_;
  last_->PushAll(
      {event(S("team"), kCreate), WatchItem{WatchItem::kEvent, {"", kOverflow}, {}}, event(S("x"), kRemove)});
  ASSERT_TRUE(last_->Idle());
  EXPECT_EQ(notices_ - before, 1);
  EXPECT_THAT(last_->Watched(), ElementsAre(S(), S("r1"), S("r3"), S("team"), S("team/new")));
  // Events that are not counted announce nothing, in a burst too.
  EXPECT_EQ(Handle(S("r1/notes.txt"), kChmod), 0);
}

TEST_F(WatchTest, StartStopAndRestart) {
  m_->Stop();  // before Start: nothing
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  std::shared_ptr<FakeWatch> first = last_;
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  EXPECT_EQ(made_, 2);
  {
    base::MutexLock lock(first->mu);
    EXPECT_TRUE(first->closed);
  }
  EXPECT_EQ(Handle(S("x"), kCreate), 1);  // the second loop runs
  m_->Stop();
  m_->Stop();
  base::MutexLock lock(last_->mu);
  EXPECT_EQ(last_->closes, 1);
}

TEST_F(WatchTest, AClosedQueueEndsTheLoopQuietly) {
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  {
    base::MutexLock lock(last_->mu);
    last_->closed = true;
    last_->cv.SignalAll();
  }
  m_->Stop();  // joins a loop that already ended
}

TEST_F(WatchTest, WatchingIsBestEffort) {
  p_.Agent("ann");
  p_.Skill("a");
  m_->SetWatcherFactory([]() -> base::Result<std::unique_ptr<FileWatcher>> { return base::Errorf("no inotify"); });
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  EXPECT_TRUE(m_->WatchedForTest().empty());
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-a")));
}

TEST_F(WatchTest, StartupToken) {
  p_.Agent("ann");
  p_.Skill("a");
  // A live token of this Profile: the first reconcile joins the running mutation (a mutation of
  // its own would wait here for the snapshot forever).
  base::Result<profiles::Snapshot> snapshot = p_.scope().AcquireSnapshot(base::Context::Background());
  ASSERT_THAT(snapshot, IsOk());
  profiles::MutationToken token = snapshot->MakeToken();
  EXPECT_THAT(m_->Start(base::Context::Background(), token), IsOk());
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-a")));
  token.End();
  snapshot->Release();
  // A token whose mutation has ended fails the start-up run; the watcher stays.
  EXPECT_THAT(m_->Start(base::Context::Background(), token), ErrorIs(&profiles::kErrInvalidMutationToken));
  EXPECT_FALSE(m_->WatchedForTest().empty());
  EXPECT_THAT(m_->Start(base::Context::Background()), IsOk());
}

TEST_F(WatchTest, StopWaitsForTheLoopsReconcile) {
  p_.Agent("ann");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  base::Result<profiles::Snapshot> snapshot = p_.scope().AcquireSnapshot(base::Context::Background());
  ASSERT_THAT(snapshot, IsOk());
  p_.Skill("a");
  last_->Push(S("a"), kCreate);
  ASSERT_TRUE(Eventually([this] { return profiles::GateProbe::WaitingMutations(p_.scope()) == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    m_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped);
  snapshot->Release();
  stopper.join();
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-a")));  // the reconcile ran to its end
}

TEST_F(WatchTest, AgentListChangesReconcile) {
  FakeAgents owner;
  p_.Skill("a");
  m_->BindAgentChanges(&owner);
  m_->BindAgentChanges(&owner);
  EXPECT_EQ(owner.subscribers(), 1u);
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  p_.Agent("ann");
  owner.Publish({"work", "knobs", "ann", ""});
  EXPECT_FALSE(testing::Exists(p_.Link("ann", "tarvo-a")));
  owner.Publish({"work", "list", "", ""});
  EXPECT_TRUE(IsLink(p_.Link("ann", "tarvo-a")));
  // Made by Agent ann's tool call while ann's turn holds admitted work and a snapshot waits:
  // the reconcile passes as ann's accepted work.
  p_.Agent("bob");
  std::optional<profiles::AgentWork> work = p_.scope().AcquireAgentWork("ann");
  ASSERT_TRUE(work.has_value());
  std::thread snap([this] { (void)p_.scope().AcquireSnapshot(base::Context::Background()); });
  ASSERT_TRUE(Eventually([this] { return profiles::GateProbe::SnapshotWaiters(p_.scope()) == 1; }));
  owner.Publish({"work", "list", "bob", "ann"});
  EXPECT_TRUE(IsLink(p_.Link("bob", "tarvo-a")));
  work->Release();
  snap.join();
  m_->Stop();
  EXPECT_EQ(owner.subscribers(), 0u);
}

// The kernel's watcher, over folders made by hand.
class RealWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
    m_->SetChangedHandler([this] { ++notices_; });
  }
  void TearDown() override { m_->Stop(); }
  std::string S(std::string_view rel) const { return p_.Skills() + "/" + std::string(rel); }
  testing::ProfileFixture p_;
  std::unique_ptr<Manager> m_;
  std::atomic<int> notices_{0};
};

TEST_F(RealWatchTest, HandMadeSkillsAreNoticed) {
  p_.Agent("ann");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  std::filesystem::create_directories(S("team/notes"));
  ASSERT_TRUE(Eventually([&] { return m_->WatchedForTest().size() == 3; }));
  p_.Skill("team/notes");
  ASSERT_TRUE(Eventually([&] { return IsLink(p_.Link("ann", "tarvo-team-notes")); }));
  int before = notices_;
  p_.Skill("team/notes", testing::SkillMD("edited"));
  EXPECT_TRUE(Eventually([&] { return notices_ > before; }));
  std::filesystem::rename(S("team"), S("crew"));
  ASSERT_TRUE(Eventually([&] { return IsLink(p_.Link("ann", "tarvo-crew-notes")); }));
  EXPECT_TRUE(Eventually([&] { return !testing::Exists(p_.Link("ann", "tarvo-team-notes")); }));
  EXPECT_TRUE(Eventually([&] {
    return m_->WatchedForTest() == std::vector<std::string>{p_.Skills(), S("crew"), S("crew/notes")};
  }));
}

// The folders of the Skills tree two levels down, as the watcher should see them.
std::vector<std::string> DiskTree(const std::string& root) {
  std::vector<std::string> out{root};
  for (const auto& a : std::filesystem::directory_iterator(root)) {
    if (!a.is_directory() || a.is_symlink()) continue;
    out.push_back(a.path().string());
    for (const auto& b : std::filesystem::directory_iterator(a.path())) {
      if (b.is_directory() && !b.is_symlink()) out.push_back(b.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RealWatchTest, ABurstOfHandMadeSkillsEndsWithExactlyTheRightLinks) {
  constexpr int kSkills = 1000;
  p_.Agent("ann");
  p_.Agent("bob");
  ASSERT_THAT(m_->Start(base::Context::Background()), IsOk());
  for (int i = 0; i < kSkills; ++i) {
    std::string dir = S("s" + std::to_string(i));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    WriteFileOrDie(dir + "/SKILL.md", testing::SkillMD("skill " + std::to_string(i)));
  }
  for (int i = 0; i < kSkills; ++i) std::filesystem::rename(S("s" + std::to_string(i)), S("r" + std::to_string(i)));
  for (int i = 0; i < kSkills; i += 2) std::filesystem::remove_all(S("r" + std::to_string(i)));

  auto settled = [&] {
    for (const char* agent : {"ann", "bob"}) {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(p_.AgentDir(agent) + "/.agents/skills")) {
        std::string name = e.path().filename().string();
        int i = std::stoi(name.substr(7));
        if (name[6] != 'r' || i % 2 == 0 || testing::LinkText(e.path().string()) != S(name.substr(6))) return false;
        ++n;
      }
      if (n != kSkills / 2) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(settled, std::chrono::seconds(600)));
  ASSERT_TRUE(Eventually([&] { return m_->WatchedForTest() == DiskTree(p_.Skills()); }, std::chrono::seconds(600)));
  // The assignment entries of the removed Skills go with a reconcile of their own.
  EXPECT_TRUE(Eventually(
      [&] {
        base::Result<AssignmentState> state = LoadAssignments(p_.path());
        return state.ok() && state->skills.size() == static_cast<size_t>(kSkills / 2);
      },
      std::chrono::seconds(600)));
  int before = notices_;
  p_.Skill("r1", testing::SkillMD("edited by hand"));
  EXPECT_TRUE(Eventually([&] { return notices_ > before; }, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace domain::skills
