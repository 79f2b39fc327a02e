// The preload-size notice operations of the Agents Owner.

#include "domain/agents/public/configuration.h"
#include "domain/agents/owner.h"
#include "platform/tokencount/tokencount.h"

namespace domain::agents {

namespace {

struct NoticeAgent {
  Agent agent;
  preload::PreloadLevel level;
  preload::PreloadPlan plan;
};

}  // namespace

// Dismissals for the whole Profile share this one file, keyed by agent id, so a change for one
// Agent rewrites the state of the others too.
base::Result<std::string> Owner::NoticeStatePath() const {
  platform::paths::ProfileRoot root = TRY(Root());
  return root.StateRoot() + "/preload-size-notices.json";
}

// Takes no lock itself: callers hold notice_mu_ around the read, and around any write that follows
// from it.
base::Result<PreloadNoticeState> Owner::ReadNoticeState(const std::string& path) {
  return ReadPreloadNoticeState(path);
}

base::Error Owner::WriteNoticeState(const std::string& path, const PreloadNoticeState& state) {
  return WritePreloadNoticeState(path, state);
}

base::Result<PreloadSizeNotice> Owner::GetPreloadSizeNotice(std::string_view, std::string_view agent_id) {
  if (agent_id.empty()) return base::Error::New("agents: empty agent id");
  if (!registry_) return base::Error::New("agents: registry not configured");
  Agent agent = TRY(registry_->Get(agent_id));
  settings::AgentDefaults defaults;
  if (defaults_ != nullptr) defaults = TRY(defaults_->ReadAgentDefaults());
  EffectiveConfiguration conf = ResolveConfiguration(&agent, providers_, defaults);
  // This return comes before the runtime check, so an assistant gets an empty notice even when no
  // runtime is configured.
  if (agent.IsAssistant()) return PreloadSizeNotice{};
  const preload::PreloadPlan plan = preload::Plan(conf.preload_level);

  if (runtime_ == nullptr) return kErrRuntimeNotConfigured;
  std::unique_ptr<preload::MemorySource> memory = TRY(runtime_->MemoryFiles(agent_id));
  PreloadSizeNotice notice;
  notice.level = conf.preload_level;
  auto add = [&](std::string name, bool shared, const std::string& text) {
    notice.sizes.push_back({std::move(name), shared, platform::tokencount::Count(text)});
  };
  add("SOUL.md", false, TRY(ReadAgentFile(agent_id, "SOUL.md")).body);
  add("AGENTS.md", false, TRY(ReadAgentFile(agent_id, "AGENTS.md")).body);
  std::string memory_md = TRY(memory->LoadMemoryMD());
  add("USER.md", false, TRY(memory->LoadUserMD()));
  // Two entries are named USER.md, and only the shared flag tells the Agent's own file from the
  // common one.
  add("USER.md", true, TRY(memory->LoadGlobalUserMD()));
  add("MEMORY.md", false, memory_md);
  notice.files = PreloadSizeWarnings(notice.sizes, plan);

  std::string path = TRY(NoticeStatePath());
  PreloadNoticeState state;
  {
    // The lock covers just the state read. Files are measured before it, so slow reads do not hold
    // up a dismissal.
    base::MutexLock lock(notice_mu_);
    state = TRY(ReadNoticeState(path));
  }
  const base::Clock& clock = notice_clock_ != nullptr ? *notice_clock_ : base::RealClock();
  ApplyDismissals(notice, state, std::string(agent_id), clock.NowUnixMilli());
  return notice;
}

// What is dismissed is the notice as measured now, which may differ from the one last shown.
// GetPreloadSizeNotice takes notice_mu_ itself, so it has to finish before the lock is taken here.
base::Error Owner::DismissPreloadSizeNotice(std::string_view profile_id, std::string_view agent_id) {
  PreloadSizeNotice notice = TRY(GetPreloadSizeNotice(profile_id, agent_id));
  std::string path = TRY(NoticeStatePath());
  const base::Clock& clock = notice_clock_ != nullptr ? *notice_clock_ : base::RealClock();
  base::MutexLock lock(notice_mu_);
  // The state is read again under the lock that also covers the write; reusing an earlier copy
  // could drop an entry another caller saved in between.
  PreloadNoticeState state = TRY(ReadNoticeState(path));
  // When nothing was recorded the file is left untouched and the call still succeeds.
  if (!RecordDismissals(notice, state, std::string(agent_id), clock.NowUnixMilli())) return {};
  return WriteNoticeState(path, state);
}

// Erases the Agent's whole entry. An agent id with no entry is a success without a write, so the
// call can be repeated.
base::Error Owner::ForgetPreloadNotice(std::string_view agent_id) {
  std::string path = TRY(NoticeStatePath());
  base::MutexLock lock(notice_mu_);
  PreloadNoticeState state = TRY(ReadNoticeState(path));
  if (state.erase(std::string(agent_id)) == 0) return {};
  return WriteNoticeState(path, state);
}

}  // namespace domain::agents
