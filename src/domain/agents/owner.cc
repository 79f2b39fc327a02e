#include "domain/agents/owner.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "domain/agents/agent_json.h"
#include "domain/agents/files.h"
#include "domain/agents/public/identity.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {

struct Owner::Subscribers {
  base::Mutex mu;
  std::map<uint64_t, std::shared_ptr<const std::function<void(const Change&)>>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 0;
};

base::Result<std::shared_ptr<Registry>> NewProfileRegistry(const profiles::Scope& scope) {
  return NewProfileRegistry(scope.root, scope.profile.root_backed);
}

base::Result<FilesystemEditor> NewProfileEditor(const profiles::Scope& scope) { return NewProfileEditor(scope.root); }

base::Result<std::unique_ptr<AgentManager>> NewProfileAgentManager(const profiles::Scope& scope) {
  return NewProfileAgentManager(scope.root);
}

Owner::Owner(profiles::Scope scope, platform::paths::ProfileRoot files, DefaultsSource* defaults, Runtime* runtime,
             std::shared_ptr<Registry> registry, ProviderSource* providers, std::unique_ptr<Editor> editor,
             TaskImpactSource* tasks, std::unique_ptr<AgentManager> onboarding)
    : defaults_(defaults),
      runtime_(runtime),
      activity_(runtime != nullptr && runtime->OffersActivity() ? runtime : nullptr),
      registry_(std::move(registry)),
      providers_(providers),
      editor_(std::move(editor)),
      tasks_(tasks),
      agent_onboarding_(std::move(onboarding)),
      profile_(std::move(scope)),
      files_(std::move(files)),
      subscribers_(std::make_shared<Subscribers>()) {}

base::Result<std::unique_ptr<Owner>> Owner::NewProfileOwner(profiles::Scope scope, DefaultsSource* defaults,
                                                            Runtime* runtime, std::shared_ptr<Registry> registry,
                                                            ProviderSource* providers, TaskImpactSource* tasks) {
  platform::paths::ProfileRoot files = TRY(platform::paths::NewProfileRoot(scope.root));
  if (!registry) registry = TRY(NewProfileRegistry(scope));
  FilesystemEditor editor = TRY(NewProfileEditor(scope));
  std::unique_ptr<AgentManager> onboarding = TRY(NewProfileAgentManager(scope));
  // ===== Agents and Groups: the Profile's Group store and statistics =====
  groups::Store group_store = TRY(groups::NewProfileStore(scope.root));
  std::unique_ptr<FilesystemStats> stats = TRY(NewProfileStats(scope.root));
  // ===== end of Agents and Groups =====
  std::unique_ptr<Owner> owner(new Owner(std::move(scope), std::move(files), defaults, runtime, std::move(registry),
                                         providers, std::make_unique<FilesystemEditor>(std::move(editor)), tasks,
                                         std::move(onboarding)));
  owner->groups_ = std::make_unique<groups::Store>(std::move(group_store));
  owner->stats_ = std::move(stats);
  return owner;
}

std::unique_ptr<Owner> Owner::NewOwner(DefaultsSource* defaults, Runtime* runtime, std::shared_ptr<Registry> registry,
                                       ProviderSource* providers) {
  std::unique_ptr<Owner> owner(new Owner(profiles::Scope(), platform::paths::ProfileRoot(), defaults, runtime,
                                         std::move(registry), providers, std::make_unique<FilesystemEditor>(), nullptr,
                                         std::make_unique<AgentManager>()));
  // ===== Agents and Groups: a Group store and statistics without a root (the home's) =====
  owner->groups_ = std::make_unique<groups::Store>();
  owner->stats_ = std::make_unique<FilesystemStats>();
  // ===== end of Agents and Groups =====
  return owner;
}

std::string Owner::RouteProfileID() const {
  return profile_.profile.id.empty() ? std::string(profiles::kDefaultID) : profile_.profile.id;
}

// --- notices ---

base::Registration Owner::Subscribe(std::function<void(const Change&)> callback) {
  if (!callback) return base::Registration();
  uint64_t id = 0;
  {
    base::MutexLock lock(subscribers_->mu);
    id = subscribers_->next_id++;
    subscribers_->callbacks[id] = std::make_shared<const std::function<void(const Change&)>>(std::move(callback));
  }
  return base::Registration([weak = std::weak_ptr<Subscribers>(subscribers_), id] {
    if (std::shared_ptr<Subscribers> subs = weak.lock()) {
      base::MutexLock lock(subs->mu);
      subs->callbacks.erase(id);
    }
  });
}

void Owner::Publish(Change change) {
  if (change.profile_id.empty()) change.profile_id = profile_.profile.id;
  std::vector<std::shared_ptr<const std::function<void(const Change&)>>> callbacks;
  {
    base::MutexLock lock(subscribers_->mu);
    callbacks.reserve(subscribers_->callbacks.size());
    for (const auto& [id, cb] : subscribers_->callbacks) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) (*cb)(change);
}

base::Error Owner::Mutate(const MutationForm& form, const MutationBody& fn) {
  std::vector<Change> notices;
  const bool joined = !form.token.empty();
  auto label = [&form](std::vector<Change>& changes) {
    for (Change& c : changes) c.accepted_agent_id = form.accepted_agent_id;
  };
  profiles::MutationFn body = [&](const profiles::MutationToken& token) -> base::Error {
    TRY(fn(token, notices));
    if (joined && !notices.empty()) {
      // The caller's mutation is still running: its end is when the change becomes visible.
      label(notices);
      TRY(token.After([this, queued = std::move(notices)]() mutable {
        for (Change& c : queued) Publish(std::move(c));
      }));
      notices.clear();
    }
    return {};
  };
  base::Error err;
  if (!form.accepted_agent_id.empty() && !joined) {
    err = profile_.WithAgentWorkMutation(form.accepted_agent_id, body);
  } else {
    err = profile_.WithProfileMutation(form.token, body);
  }
  if (err) return err;
  label(notices);
  for (Change& c : notices) Publish(std::move(c));
  return {};
}

// --- identity files ---

namespace {

base::Error CheckFileRequest(std::string_view agent_id, std::string_view name, const Editor* editor) {
  if (agent_id.empty()) return base::Error::New("agents: empty agent id");
  if (!IsIdentityFile(name)) return kErrUnknownIdentityFile;
  if (editor == nullptr) return base::Error::New("agents: editor not configured");
  return {};
}

}  // namespace

base::Error Owner::CheckAgentKnown(std::string_view agent_id) const {
  if (!registry_) return base::Error::New("agents: registry not configured");
  base::Result<Agent> got = registry_->Get(agent_id);
  if (!got.ok() && base::Is(got.error(), kErrAgentNotFound)) return got.error();
  return {};
}

base::Result<FileBody> Owner::ReadAgentFile(std::string_view agent_id, std::string_view name) const {
  TRY(CheckFileRequest(agent_id, name, editor_.get()));
  base::Result<FileBody> read = editor_->Read(agent_id, name);
  if (!read.ok() && base::Is(read.error(), base::kErrNotExist)) return FileBody{};
  return read;
}

base::Result<int64_t> Owner::WriteFile(const MutationForm& form, std::string_view agent_id, std::string_view name,
                                       std::string_view body, int64_t expected_mtime) {
  int64_t written = 0;
  TRY(Mutate(form, [&](const profiles::MutationToken&, std::vector<Change>& notices) -> base::Error {
    TRY(CheckFileRequest(agent_id, name, editor_.get()));
    // The write would otherwise make a folder for an Agent that does not exist.
    TRY(CheckAgentKnown(agent_id));
    written = TRY(editor_->Write(agent_id, name, body, expected_mtime));
    notices.push_back({{}, std::string(kChangeIdentity), std::string(agent_id), {}});
    return {};
  }));
  return written;
}

base::Result<int64_t> Owner::WriteAgentFile(std::string_view agent_id, std::string_view name, std::string_view body,
                                            int64_t expected_mtime) {
  return WriteAgentFileInMutation(profiles::MutationToken(), agent_id, name, body, expected_mtime);
}

base::Result<int64_t> Owner::WriteAgentFileInMutation(const profiles::MutationToken& token, std::string_view agent_id,
                                                      std::string_view name, std::string_view body,
                                                      int64_t expected_mtime) {
  return WriteFile({.token = token}, agent_id, name, body, expected_mtime);
}

base::Result<int64_t> Owner::WriteAgentFileFromAcceptedWork(std::string_view accepted_agent_id,
                                                            std::string_view agent_id, std::string_view name,
                                                            std::string_view body, int64_t expected_mtime) {
  return WriteFile({.accepted_agent_id = std::string(accepted_agent_id)}, agent_id, name, body, expected_mtime);
}

base::Result<FileBody> Owner::ReadSharedUserFile() const {
  platform::paths::ProfileRoot root = TRY(Root());
  base::Result<FileBody> read = ReadFileWithMtime(root.UserPath());
  if (!read.ok() && base::Is(read.error(), base::kErrNotExist)) return FileBody{};
  return read;
}

base::Result<int64_t> Owner::WriteSharedUserFile(std::string_view body, int64_t expected_mtime) {
  int64_t written = 0;
  TRY(Mutate({}, [&](const profiles::MutationToken&, std::vector<Change>&) -> base::Error {
    platform::paths::ProfileRoot root = TRY(Root());
    written = TRY(WriteFileWithMtime(root.UserPath(), body, expected_mtime));
    return {};
  }));
  return written;
}

// --- folders and onboarding ---

base::Result<platform::paths::ProfileRoot> Owner::Root() const {
  if (!files_.empty()) return files_;
  return HomeRoot();
}

base::Result<std::string> Owner::AgentPath(std::string_view agent_id) const {
  platform::paths::ProfileRoot root = TRY(Root());
  return root.AgentDir(agent_id);
}

base::Result<std::string> Owner::AgentFolder(std::string_view agent_id) const {
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  if (agent_id.empty()) return base::Error::New("agents: empty agent id");
  if (!registry_) return base::Error::New("agents: registry not configured");
  base::Result<Agent> got = registry_->Get(agent_id);
  if (!got.ok()) {
    // A broken Agent has a folder too: deleting it needs the folder.
    std::vector<Checked> all = TRY(ScanAgents());
    bool listed = std::any_of(all.begin(), all.end(), [&](const Checked& c) { return c.agent.id == agent_id; });
    if (!listed) return got.error();
  }
  return AgentPath(agent_id);
}

base::Result<bool> Owner::IsOnboardingPending(std::string_view agent_id) const {
  if (!agent_onboarding_) return false;
  return agent_onboarding_->IsPending(agent_id);
}

base::Error Owner::CompleteOnboarding(std::string_view agent_id) const {
  if (!agent_onboarding_) return {};
  return agent_onboarding_->Complete(agent_id);
}

// --- internals for the domain's operations ---

base::Result<std::vector<Checked>> Owner::ScanAgents() const { return ScanAt(TRY(Root())); }

base::Result<bool> Owner::AgentIDAvailable(std::string_view agent_id) const {
  return AgentIDAvailableAt(TRY(Root()), agent_id);
}

base::Result<AgentKnobs> Owner::ReadAgentKnobs(std::string_view agent_id) const {
  return ReadKnobsAt(TRY(Root()), agent_id);
}

base::Error Owner::WriteAgentKnobs(std::string_view agent_id, const AgentKnobs& knobs) const {
  return WriteKnobsAt(TRY(Root()), agent_id, knobs);
}

int64_t Owner::LatestTranscriptMtime(std::string_view agent_id) const {
  base::Result<platform::paths::ProfileRoot> root = Root();
  if (!root.ok()) return 0;
  base::Result<std::string> dir = root->MemoryDir(agent_id);
  if (!dir.ok()) return 0;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(*dir);
  if (!entries.ok()) return 0;
  int64_t newest = 0;
  for (const platform::filestore::DirEntry& e : *entries) {
    if (e.is_dir || e.name.size() < 3 || e.name.compare(e.name.size() - 3, 3, ".md") != 0) continue;
    struct stat st {};
    if (::stat(platform::paths::Join({*dir, e.name}).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    newest = std::max(newest, internal::MtimeMillis(st));
  }
  return newest;
}

Activity Owner::AgentActivity(std::string_view agent_id) const {
  if (activity_ == nullptr) return {};
  return activity_->AgentActivity(agent_id);
}

}  // namespace domain::agents
