#pragma once
// The chat below the window as the composition root wires it, on a home that outlives it (so a
// test can close the world and open a new one on the same home, as a restart of the
// application does): the real event log and agent tool host, the Profile runtime set with the
// memory Store, the sessions file and referenced files, and every role running the real
// Claude Code CLI (tools/npm) against a scripted Messages API server on 127.0.0.1.
//
// Make the server only after platform::claude::testing::SkipReason() moved the process into
// its loopback-only network namespace.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/profile_runtimes.h"
#include "app/toolhost.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/conversation/ui/binding.h"
#include "domain/conversation/ui/service.h"
#include "domain/desktoplifecycle/lifecycle.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/mcp/adapter.h"
#include "domain/memory/mcp/adapter.h"
#include "domain/profiles/owner.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "domain/settings/settings.h"
#include "platform/claude/invoker.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/webapp/runtime/event.h"

namespace app::testing {

inline constexpr std::string_view kRealModel = "claude-sonnet-4-5";

// Wraps the adapter every role runs on (a test may put itself between the Turn and the CLI).
using InvokerWrap =
    std::function<std::shared_ptr<platform::invokers::Invoker>(std::shared_ptr<platform::invokers::Invoker>)>;

// Every role runs on the pinned CLI, offline, with the given permission mode.
class RealClaudeProviders final : public domain::agents::ProviderSource {
 public:
  // `bin` replaces the pinned CLI when set.
  RealClaudeProviders(const std::string& base_url, const std::string& user_home, std::string permission_mode,
                      std::string bin = {}, const InvokerWrap& wrap = {})
      : permission_mode_(std::move(permission_mode)) {
    platform::claude::Options o;
    o.bin = !bin.empty() ? bin : platform::claude::testing::PinnedClaude().value_or("claude");
    o.user_env = [base_url, user_home] { return platform::claude::testing::OfflineEnv(base_url, user_home); };
    invoker_ = std::make_shared<platform::claude::Invoker>(o);
    if (wrap) invoker_ = wrap(invoker_);
    installation_ = o.bin;
  }
  domain::agents::TargetResult ResolveTarget(std::string_view, std::string_view, std::string_view) const override {
    domain::agents::TargetResult r;
    domain::agents::InvocationTarget& t = r.resolution.target;
    t.selection = {"claude", "anthropic", std::string(kRealModel)};
    t.permission_mode = permission_mode_;
    t.installation.path = installation_;
    t.installation.resolved_path = installation_;
    t.invoker = invoker_;
    return r;
  }
  bool AvailabilityKnown() const override { return true; }
  std::vector<domain::providers::catalog::Model> Models() const override { return {}; }

 private:
  std::string permission_mode_;
  std::shared_ptr<platform::invokers::Invoker> invoker_;
  std::string installation_;
};

class ReadyLaunch final : public domain::desktoplifecycle::LaunchProvider {
 public:
  domain::desktoplifecycle::LaunchState GetLaunchState() override { return {"sealed", "test"}; }
  base::Partial<domain::desktoplifecycle::LaunchState> PrepareLaunch(const base::Context&, bool) override {
    return {{"sealed", "test"}, base::Error()};
  }
  base::Registration SubscribeLaunch(std::function<void(const domain::desktoplifecycle::LaunchState&)>) override {
    return base::Registration();
  }
};

// The event-log records appended while the world was open.
class RecordTap {
 public:
  void Add(const domain::eventlog::Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<domain::eventlog::Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits up to 20 s for `n` records of `kind`.
  std::vector<domain::eventlog::Event> WaitFor(std::string_view kind, size_t n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return OfKindLocked(kind).size() >= n; });
    return OfKindLocked(kind);
  }

 private:
  std::vector<domain::eventlog::Event> OfKindLocked(std::string_view kind) {
    std::vector<domain::eventlog::Event> out;
    for (auto& e : events_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<domain::eventlog::Event> events_;
};

// What a world may change: the CLI, the permission mode its Agents run in (written into the
// home's settings; empty leaves the recommended one), and a wrapper around the adapter.
struct RealChatOptions {
  std::string claude_bin;
  std::string permission_mode = "bypassPermissions";
  InvokerWrap wrap;
};

struct RealChatWorld {
  std::string home;
  base::testing::ScopedEnv home_env;
  RealClaudeProviders providers;
  ReadyLaunch launch;
  domain::desktoplifecycle::Owner life{&launch, [] { return base::Result<bool>(false); }};
  std::unique_ptr<domain::eventlog::Log> log;
  RecordTap records;
  std::function<void()> unsubscribe;
  std::unique_ptr<domain::toolhost::Host> tools;
  domain::settings::Owner settings;  // the home's settings.json: claude runs the options' permission mode
  std::unique_ptr<domain::profiles::Owner> profiles;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<domain::referencedfiles::Manager> referenced_files = domain::referencedfiles::Manager::New();
  std::unique_ptr<ProfileRuntimeSet> set;
  std::unique_ptr<domain::conversation::ui::ChatService> chat;

  // `home` is kept; the CLI's own HOME is `user_home`. `emit` receives the chat's UI events;
  // `claude_bin` replaces the pinned CLI when set.
  RealChatWorld(const std::string& home_dir, const std::string& user_home, const std::string& base_url,
                platform::webapp::runtime::Emitter emit, const std::string& claude_bin = {})
      : RealChatWorld(home_dir, user_home, base_url, std::move(emit), RealChatOptions{.claude_bin = claude_bin}) {}
  RealChatWorld(const std::string& home_dir, const std::string& user_home, const std::string& base_url,
                platform::webapp::runtime::Emitter emit, const RealChatOptions& options)
      : home(home_dir),
        home_env("TARNWICK_HOME", home_dir.c_str()),
        providers(base_url, user_home, options.permission_mode, options.claude_bin, options.wrap) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(user_home);
    if (!std::filesystem::exists(home + "/USER.md")) base::testing::WriteFileOrDie(home + "/USER.md", "");
    if (!options.permission_mode.empty()) {
      domain::settings::Settings record = MUST(settings.Read());
      record.agent_defaults.permission_modes["claude"] = options.permission_mode;
      EXPECT_THAT(settings.Update(record), base::testing::IsOk());
    }
    log = MUST(domain::eventlog::Log::Open(home + "/logs/events"));
    unsubscribe = log->Subscribe([this](const domain::eventlog::Event& e) { records.Add(e); });
    tools = StartToolHost(log.get(), {domain::eventlog::mcp::NewAdapter(log.get())});
    EXPECT_NE(tools, nullptr);
    profiles = MUST(domain::profiles::Owner::Open(home, AgentScaffolder()));
    sessions = MUST(domain::conversation::sessions::Manager::Open(home + "/state/sessions.json"));
    EXPECT_THAT(life.Start(base::Context::Background()), base::testing::IsOk());
    set = MUST(ProfileRuntimeSet::New({.profiles = profiles.get(),
                                       .lifecycle = &life,
                                       .settings = &settings,
                                       .agent_providers = &providers,
                                       .agent_registry = domain::agents::NewRegistry(),
                                       .sessions = sessions.get(),
                                       .events = log.get(),
                                       .tools = tools.get(),
                                       .referenced_files = referenced_files.get()}));
    if (tools) tools->AddToolProvider(domain::memory::mcp::NewProfileAdapter(set.get()));
    chat = std::make_unique<domain::conversation::ui::ChatService>(*set, std::move(emit));
  }
  // The shutdown order of the application: the runtimes, then the tool host, then the log.
  ~RealChatWorld() {
    chat.reset();
    set->Close();
    life.Stop();
    StopToolHost(tools.get());
    unsubscribe();
    EXPECT_THAT(log->Close(), base::testing::IsOk());
  }
  std::string AgentDir() const { return home + "/agents/main"; }
  // The day files of main's transcript, joined.
  std::string Transcript() const {
    std::string out;
    std::string mem = AgentDir() + "/memory";
    if (!std::filesystem::is_directory(mem)) return out;
    for (auto& e : std::filesystem::directory_iterator(mem))
      if (e.path().extension() == ".md") out += base::testing::ReadFileOrDie(e.path().string());
    return out;
  }
  std::string SessionsFile() const { return base::testing::ReadFileOrDie(home + "/state/sessions.json"); }
};

}  // namespace app::testing
