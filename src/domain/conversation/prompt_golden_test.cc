// The prompt a Turn hands to the provider, compared whole with golden files: a fresh and a
// resumed session, for a user Agent and for the assistant, on the default stream, on the
// Agents page's sidecar stream and while the application is still being onboarded; the
// assistant's Turn Profile block with its name and, while its shared USER.md is empty, the note. A changed
// heading, a lost block or blocks in the wrong order all show up as a diff.
//
// TW_UPDATE_GOLDENS=1 writes the goldens again.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>
#include "base/format.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/memory/public/store.h"
#include "platform/paths/paths.h"

namespace domain::conversation {
namespace {

namespace invokers = platform::invokers;
using base::testing::IsOk;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Compares with testdata/prompts/NAME; a mismatch shows a unified diff.
void ExpectPromptGolden(const std::string& name, const std::string& got) {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest (TW_TEST_SOURCE_DIR)";
  std::string path = std::string(src) + "/src/domain/conversation/testdata/prompts/" + name;
  if (std::getenv("TW_UPDATE_GOLDENS")) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << "missing golden " << path << " (TW_UPDATE_GOLDENS=1 writes it)";
  std::string want = ReadAll(path);
  if (got == want) return;
  base::testing::TempDir tmp;
  std::string got_path = tmp.path() + "/" + name;
  std::ofstream(got_path, std::ios::binary) << got;
  std::string diff;
  if (FILE* p = ::popen(("diff -u '" + path + "' '" + got_path + "'").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) diff.append(buf, n);
    ::pclose(p);
  }
  ADD_FAILURE() << "prompt differs from golden " << name << " (TW_UPDATE_GOLDENS=1 rewrites it):\n" << diff;
}

// Records every request and answers with a fixed session.
class RecordingInvoker final : public invokers::Invoker {
 public:
  invokers::Outcome Invoke(const base::Context&, const invokers::Request& req) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    invokers::Outcome out;
    out.response.text = "Noted.";
    out.response.session_id = "sess-1";
    return out;
  }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }
  std::vector<invokers::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<invokers::Request> requests_;
};

// A memory with a little of everything the preamble shows.
class FixedMemory final : public agents::preload::MemorySource {
 public:
  explicit FixedMemory(std::string id) : id_(std::move(id)) {}
  std::string AgentID() const override { return id_; }
  base::Result<std::string> LoadGlobalUserMD() override { return std::string("# User\n\nCalls the cat Mops.\n"); }
  base::Result<std::string> LoadUserMD() override { return std::string("Prefers short answers.\n"); }
  base::Result<std::string> LoadMemoryMD() override { return std::string("# Memory\n\nThe garden has 3 beds.\n"); }
  base::Error ConversationNewestFirst(std::string_view, const BlockVisitor&) override { return {}; }
  std::string TranscriptForPrompt(std::string_view raw) override { return std::string(raw); }
  base::Error SignalsBefore(int64_t, const SignalVisitor& visit) override {
    visit(1773480000000, "Watered the tomatoes.");
    return {};
  }
  std::string AbsPath(std::string_view rel) const override { return "/agents/" + id_ + "/" + std::string(rel); }

 private:
  std::string id_;
};

class OneAgentRuntime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    return base::OnceClosure([] {});
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<Components> ConversationComponents(std::string_view agent_id) override {
    if (agent_id != agent) return base::Errorf("agents: not found");
    Components c;
    c.store = store;
    c.preload = &memory;
    c.target.selection = {"claude", "anthropic", "claude-test"};
    c.target.invoker = invoker;
    c.target.installation.path = "inst-1";
    return c;
  }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override { return std::optional<NotReady>(); }

  std::string agent;
  memory::Store* store = nullptr;
  FixedMemory memory{agent};
  std::shared_ptr<RecordingInvoker> invoker = std::make_shared<RecordingInvoker>();
};

// The Profile "p1", named "Garden", whose root is `root`.
class OneTurnProfile final : public ProfileContextReader {
 public:
  base::Result<TurnProfile> Resolve(std::string_view profile_id) override {
    if (profile_id != "p1") return base::Errorf("profiles: Profile not found: {}", profile_id);
    return TurnProfile{.name = "Garden", .root = root};
  }
  std::string root;
};

// 2026-03-14T09:26:53Z; in Europe/Berlin an hour later.
constexpr int64_t kNowMS = 1773480413000;

struct Case {
  const char* name;
  bool assistant;
  const char* stream;
  bool onboarding;  // no shared USER.md and no Agent of the user's own yet
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PromptGoldenTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    std::string home = home_dir_.path();
    if (!c.onboarding) base::testing::WriteFileOrDie(home + "/USER.md", "# User\n\nCalls the cat Mops.\n");
    std::string root = c.assistant ? home : profile_dir_.path();
    runtime_.agent = c.assistant ? "assistant" : "main";
    runtime_.memory = FixedMemory(runtime_.agent);
    if (c.assistant) {
      // The Turn Profile's shared USER.md: with content, blank, or missing while onboarding.
      if (!c.onboarding) {
        base::testing::WriteFileOrDie(profile_dir_.path() + "/USER.md",
                                      *c.stream ? " \n\t\n" : "# User\n\nGrows tomatoes.\n");
      }
      turn_profile_.root = profile_dir_.path();
      registry_ = agents::NewRegistry();
      ASSERT_THAT(registry_->EnsureBootstrapped("assistant"), IsOk());
    } else {
      profile_dir_.Put("main", "SOUL.md", "# Main\n\nA patient gardener.\n");
      profile_dir_.Put("main", "AGENTS.md", "# Rules\n\nAnswer in one paragraph.\n");
      profile_dir_.Put("main", "agent.json", R"({"name":"Main"})");
      registry_ = std::move(agents::NewProfileRegistry(root, true)).release_value();
    }
    store_ =
        std::move(memory::Store::OpenAt(platform::paths::NewProfileRoot(root).value(), runtime_.agent)).release_value();
    runtime_.store = store_.get();
    sessions_ = std::move(sessions::Manager::Open(state_dir_.path() + "/sessions.json")).release_value();
    clock_.SetNow(base::SystemTime(std::chrono::milliseconds(kNowMS)));
    OwnerOptions o;
    o.profile_id = c.assistant ? "" : "p1";
    o.runtime = &runtime_;
    o.sessions = sessions_.get();
    o.registry = registry_;
    o.clock = &clock_;
    if (c.assistant) o.profile_context = &turn_profile_;
    owner_ = std::move(Owner::New(std::move(o))).release_value();
    sub_ = owner_->Subscribe([this](const Event& ev) {
      std::string_view name = EventName(ev);
      if (name != kEventTurnCompleted && name != kEventTurnFailed) return;
      std::lock_guard lock(mu_);
      if (const auto* f = std::get_if<TurnFailedEvent>(&ev)) failures_.push_back(f->error);
      ++finished_;
      cv_.notify_all();
    });
  }
  void TearDown() override {
    sub_.Reset();
    owner_.reset();
  }

  // Sends one message and waits for its Turn; returns the request the provider got.
  invokers::Request Turn(const std::string& body) {
    size_t before = runtime_.invoker->Requests().size();
    int want;
    {
      std::lock_guard lock(mu_);
      want = finished_ + 1;
    }
    const Case& c = GetParam();
    auto sent = owner_->SendMessage("p1", runtime_.agent, c.stream, body, "n-" + body);
    EXPECT_THAT(sent.error(), IsOk());
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_ >= want; }));
    EXPECT_TRUE(failures_.empty()) << failures_.front();
    lock.unlock();
    // "turn completed" goes out before the Turn's last steps end; a message sent before the
    // stream is idle again would be queued behind them instead of checked at once.
    std::string stream = *c.stream ? c.stream : "in-app-default";
    EXPECT_TRUE(base::testing::Eventually([&] { return owner_->StreamIdle(runtime_.agent, stream); }));
    auto reqs = runtime_.invoker->Requests();
    if (reqs.size() <= before) {
      ADD_FAILURE() << "no provider call";
      return {};
    }
    return reqs.back();
  }

  // The request as a golden: temporary folders stand as $HOME and $PROFILE.
  std::string Render(const invokers::Request& req) {
    std::string out = "session: " + (req.session_id.empty() ? std::string("(fresh)") : req.session_id) + "\n";
    out += "role: " + req.role + "\n";
    out += "=== system prompt ===\n" + req.system_prompt + "\n=== prompt ===\n" + req.prompt + "\n";
    out = ReplaceAll(out, home_dir_.path(), "$HOME");
    out = ReplaceAll(out, profile_dir_.path(), "$PROFILE");
    return out;
  }

  base::testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  base::testing::TempDir home_dir_;
  base::testing::ScopedEnv home_env_{"TARNWICK_HOME", home_dir_.path().c_str()};
  base::testing::TempDir state_dir_;
  agents::testing::ProfileDir profile_dir_;
  base::FakeClock clock_;
  OneAgentRuntime runtime_;
  OneTurnProfile turn_profile_;
  std::shared_ptr<agents::Registry> registry_;
  std::unique_ptr<memory::Store> store_;
  std::unique_ptr<sessions::Manager> sessions_;
  std::unique_ptr<Owner> owner_;
  base::Registration sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
  std::vector<std::string> failures_;
};

TEST_P(PromptGoldenTest, FreshThenResumed) {
  const Case& c = GetParam();
  invokers::Request fresh = Turn("What should I plant?");
  ExpectPromptGolden(std::string(c.name) + "-fresh.txt", Render(fresh));

  // A task reply posted after the session began reaches the resumed session as catch-up.
  clock_.Advance(std::chrono::minutes(5));
  std::string stream = *c.stream ? c.stream : "in-app-default";
  ASSERT_THAT(store_->AppendTranscriptTaskRunReply({.ts = kNowMS + 60000,
                                                    .stream = stream,
                                                    .task_id = "t1",
                                                    .task_run_id = "r1",
                                                    .task_name = "Morning\n  check",
                                                    .status = "completed",
                                                    .body = "All beds are dry."}),
              IsOk());
  invokers::Request resumed = Turn("And tomorrow?");
  ExpectPromptGolden(std::string(c.name) + "-resumed.txt", Render(resumed));

  // A message to the assistant about a Profile that cannot be resolved is not sent.
  if (c.assistant) {
    EXPECT_THAT(owner_->SendMessage("gone", runtime_.agent, c.stream, "Hello?", "n-gone").error(),
                base::testing::ErrorText("chat: resolve Turn Profile \"gone\": profiles: Profile not found: gone"));
  }
}

INSTANTIATE_TEST_SUITE_P(, PromptGoldenTest,
                         ::testing::Values(Case{"agent-main", false, "", false},
                                           Case{"agent-sidecar", false, "sidecar:agents", false},
                                           Case{"agent-onboarding", false, "", true},
                                           Case{"assistant-main", true, "", false},
                                           Case{"assistant-sidecar", true, "sidecar:agents", false},
                                           Case{"assistant-onboarding", true, "", true}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace domain::conversation
