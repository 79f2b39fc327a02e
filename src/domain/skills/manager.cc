/*
 * Keeps the symlinks in the Agents' folders in step with the Skills on disk and the saved
 * assignments. Start sets up a Watch thread, clears legacy links once and runs a first reconcile;
 * file events, Agent changes and direct calls then lead to ReconcileIn. That enters the profile
 * mutation first and takes operations_ second, an order the other changing paths share. mu_ guards
 * the handler, factory, watch, subscription and startup token, and is released before a handler
 * runs or a thread is joined, because both may need it.
 */
#include "domain/skills/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/thread.h"
#include "domain/agents/public/membership.h"
#include "domain/skills/fsutil.h"
#include "platform/filestore/filestore.h"

namespace domain::skills {

namespace {

// MigrateLegacy tests just whether the marker exists and does not read this text.
constexpr std::string_view kMarkerContent = "{\"complete\":true}\n";

// A path without a slash comes back whole; "notes/a.txt" gives "a.txt", and a trailing slash gives
// an empty name.
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// What lies at `path`, when it is not a real folder: a link or anything else is an entry that
// is not the program's, and the folders below it are left alone.
base::Result<std::optional<ForeignEntry>> ForeignFolder(const std::string& path, std::string_view label) {
  std::optional<struct stat> st = TRY(Lstat(path));
  // Nothing at the path is no obstacle: the caller may create the folder. Lstat looks at the entry
  // itself, so a link to a folder is still seen as a link.
  if (!st.has_value() || S_ISDIR(st->st_mode)) return std::optional<ForeignEntry>();
  if (S_ISLNK(st->st_mode)) {
    std::string text = TRY(Readlink(path));
    return std::optional<ForeignEntry>(ForeignEntry{path, "symlink", std::move(text), std::string(label)});
  }
  // Plain files end up here too; "dir" is the kind for whatever is not a link.
  return std::optional<ForeignEntry>(ForeignEntry{path, "dir", "", std::string(label)});
}

// The Agent's ".claude/skills" when it is not the program's link (".claude" itself when that
// is no real folder).
base::Result<std::optional<ForeignEntry>> ForeignClaudeTarget(const std::string& agent_dir) {
  // The label is left empty on each result, because the callers fill target_dir themselves:
  // ReconcileAgent with "claude", ScanForeign with the Agent's id.
  std::optional<ForeignEntry> parent = TRY(ForeignFolder(agent_dir + "/.claude", ""));
  if (parent.has_value()) return parent;
  std::string path = agent_dir + "/.claude/skills";
  base::Result<std::optional<struct stat>> st = Lstat(path);
  if (!st.ok()) return base::Wrapf(st.error(), "skills: inspect Claude target: {}", st.error());
  if (!st->has_value()) return std::optional<ForeignEntry>();
  if (S_ISLNK((*st)->st_mode)) {
    std::string text = TRY(Readlink(path));
    // Compared as text, so a link that reaches the same folder by an absolute path counts as
    // foreign.
    if (text == kClaudeLinkText) return std::optional<ForeignEntry>();
    return std::optional<ForeignEntry>(ForeignEntry{path, "symlink", std::move(text), ""});
  }
  return std::optional<ForeignEntry>(ForeignEntry{path, "dir", "", ""});
}

// Brings one folder in line with `wanted`, which maps link names to link texts. The first pass
// judges what is there, the second creates what is missing. An error returns at once and leaves
// the steps done so far; the next run starts from what is on the disk, so it picks up the rest.
base::Error ReconcileTarget(const std::string& skills_root, const std::string& target, std::string_view label,
                            const std::map<std::string, std::string>& wanted, Result& result) {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(target);
  if (!entries.ok()) return base::Wrapf(entries.error(), "skills: read target {}: {}", target, entries.error());
  std::map<std::string, bool> present;
  for (const auto& e : *entries) {
    if (!e.name.starts_with(skillidentity::kIDPrefix)) continue;
    // Noted before the entry is judged, so a foreign entry also takes its name. Without this the
    // second pass would try to create a link over it and fail the whole reconcile.
    present[e.name] = true;
    std::string path = target + "/" + e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      base::Error err = base::Errno("lstat", path, errno);
      return base::Wrapf(err, "skills: lstat {}: {}", path, err);
    }
    if (!S_ISLNK(st.st_mode)) {
      result.foreign.push_back({path, "dir", "", std::string(label)});
      continue;
    }
    base::Result<std::string> text = Readlink(path);
    if (!text.ok()) return base::Wrapf(text.error(), "skills: readlink {}: {}", path, text.error());
    // A link whose text leads elsewhere is not the program's, whatever its name. This must come
    // before the unlink calls below, which rely on it.
    if (!IsInsideTree(skills_root, *text)) {
      result.foreign.push_back({path, "symlink", *text, std::string(label)});
      continue;
    }
    auto want = wanted.find(e.name);
    // The program's own link, but its Skill is gone, broken or no longer assigned to this Agent.
    if (want == wanted.end()) {
      if (::unlink(path.c_str()) != 0) {
        base::Error err = base::Errno("remove", path, errno);
        return base::Wrapf(err, "skills: remove stale {}: {}", path, err);
      }
      result.removed.push_back(path);
      continue;
    }
    if (*text == want->second) continue;
    // symlink does not overwrite an existing name, so the old link has to go first. If the new one
    // then fails, the name is free and the next reconcile creates it as missing.
    if (::unlink(path.c_str()) != 0) {
      base::Error err = base::Errno("remove", path, errno);
      return base::Wrapf(err, "skills: remove for replace {}: {}", path, err);
    }
    if (base::Error err = Symlink(want->second, path))
      return base::Wrapf(err, "skills: replace symlink {}: {}", path, err);
    result.replaced.push_back(path);
  }
  for (const auto& [name, link_target] : wanted) {
    if (present.count(name) > 0) continue;
    std::string path = target + "/" + name;
    if (base::Error err = Symlink(link_target, path)) return base::Wrapf(err, "skills: symlink {}: {}", path, err);
    result.created.push_back(path);
  }
  return {};
}

// The read-only counterpart of ReconcileTarget: it applies the same prefix and tree checks but
// changes nothing, and it puts the Agent's id where the other puts the folder label.
base::Error ScanTargetForeign(const std::string& skills_root, const std::string& target, const std::string& agent_id,
                              std::vector<ForeignEntry>& out) {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(target);
  if (!entries.ok()) {
    // An Agent that has not been reconciled yet has no such folder and so no foreign entries.
    if (base::Is(entries.error(), base::kErrNotExist)) return {};
    return entries.error();
  }
  for (const auto& e : *entries) {
    if (!e.name.starts_with(skillidentity::kIDPrefix)) continue;
    std::string path = target + "/" + e.name;
    std::optional<struct stat> st = TRY(Lstat(path));
    if (!st.has_value()) continue;  // gone meanwhile
    if (S_ISLNK(st->st_mode)) {
      std::string text = TRY(Readlink(path));
      if (!IsInsideTree(skills_root, text)) out.push_back({path, "symlink", text, agent_id});
    } else {
      out.push_back({path, "dir", "", agent_id});
    }
  }
  return {};
}

// Removes an entry when three things hold: the name has the Skill prefix, it is a link, and its
// text leads into this profile's Skills folder. Links of other profiles and real folders in these
// shared places stay.
base::Error RemoveLegacyOwnedLinks(const std::string& dir, const std::string& skills_root) {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(dir);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return {};
    return entries.error();
  }
  for (const auto& e : *entries) {
    if (!e.name.starts_with(skillidentity::kIDPrefix)) continue;
    std::string path = dir + "/" + e.name;
    struct stat st {};
    // An entry that vanished since the folder was read is passed over like one that is not a link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::string text = TRY(Readlink(path));
    if (!IsInsideTree(skills_root, text)) continue;
    if (::unlink(path.c_str()) != 0) return base::Errno("remove", path, errno);
  }
  return {};
}

// Writes the marker under a .tmp name, syncs it and renames it into place, so the final name does
// not appear with half the content. A failure may leave the .tmp behind, which the next attempt
// reuses.
base::Error WriteMarker(const std::string& state_dir) {
  TRY(platform::filestore::MkdirAll(state_dir, 0755));
  std::string path = state_dir + "/" + std::string(kMigrationMarker);
  std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted run left, and O_NOFOLLOW makes the open fail when the .tmp
  // name is a link instead of writing to its target.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errno("open", tmp, errno);
  ssize_t n = ::write(fd, kMarkerContent.data(), kMarkerContent.size());
  // Saved at once, because fsync and close may set errno themselves.
  int write_errno = errno;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // A short write sets no errno, so a count from 0 up to one byte too few is reported as EIO.
  if (n != static_cast<ssize_t>(kMarkerContent.size())) return base::Errno("write", tmp, n < 0 ? write_errno : EIO);
  if (!synced) return base::Errno("sync", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Errno("rename", tmp + " " + path, errno);
  return {};
}

}  // namespace

// Keeps the operation and the Skill id beside the cause, so a caller can find this type with
// base::As and still match the cause with base::Is.
base::Error NewReconcileAfterMutationError(std::string operation, std::string id, base::Error err) {
  return base::Error::Make<ReconcileAfterMutationError>(std::move(operation), std::move(id), std::move(err));
}

// One running watch of the Skills folder: the watcher, the folders it watches and the loop
// thread that turns their events into reconciles.
class Manager::Watch {
 public:
  // Starts nothing yet. The caller adds the tree first and calls StartLoop when that has worked,
  // so on_change_ does not run for a watch that failed to set up.
  Watch(std::unique_ptr<FileWatcher> watcher, std::string root, std::function<void()> on_change)
      : watcher_(std::move(watcher)), root_(std::move(root)), on_change_(std::move(on_change)) {}
  ~Watch() { Stop(); }

  // Watches `dir` and, `depth` levels down, every real folder below it.
  base::Error AddTree(const std::string& dir, int depth) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return AddTreeLocked(watched_, dir, depth);
  }
  void StartLoop() {
    thread_ = base::Thread("skills-watch", [this] { Run(); });
  }
  // The first call ends the loop and waits for it; later ones do nothing.
  void Stop() {
    // The flag is set before Close, so Run sees it when the wait ends and does not begin another
    // reconcile. Join waits for one already running. The loop thread must not call this, as it
    // would wait for itself, and the caller must hold no lock that a reconcile needs.
    if (stopping_.exchange(true)) return;
    if (base::Error err = watcher_->Close()) base::log::Printf("skills: close watcher: {}", err);
    thread_.Join();
  }
  // Closes the watcher without joining; Start uses it when the tree could not be added, to report
  // both errors together.
  base::Error Close() { return watcher_->Close(); }
  std::vector<std::string> Watched() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    // The paths come out sorted, as the keys of a std::map.
    for (const auto& [path, on] : watched_) out.push_back(path);
    return out;
  }

 private:
  // Adds `dir` and goes down `depth` levels: depth 2 at the root covers root, root/tools and
  // root/tools/fmt, but nothing below. `set` is a parameter so that Rebuild can pass an empty one
  // and have known folders added again.
  base::Error AddTreeLocked(std::map<std::string, bool>& set, const std::string& dir, int depth) REQUIRES(mu_) {
    if (set.count(dir) == 0) {
      // The watch is set before the folder is read: a child made in between is then either in the
      // listing or reported as an event.
      TRY(watcher_->Add(dir));
      set[dir] = true;
    }
    if (depth <= 0) return {};
    std::vector<platform::filestore::DirEntry> entries = TRY(platform::filestore::ReadDir(dir));
    for (const auto& e : entries) {
      if (!e.is_dir) continue;  // links are neither followed nor watched
      std::string child = dir + "/" + e.name;
      // A child that cannot be watched is logged and its siblings go on; an error is returned just
      // for the folder the call was made for.
      if (base::Error err = AddTreeLocked(set, child, depth - 1))
        base::log::Printf("skills: watch child {}: {}", child, err);
    }
    return {};
  }

  // Waits for one item, drains what is queued behind it and then calls on_change_ at most once.
  // on_change_ runs on this thread, so events that arrive during a reconcile queue up for the next
  // batch.
  void Run() {
    while (!stopping_) {
      WatchItem item = watcher_->Next();
      if (stopping_ || item.kind == WatchItem::kClosed) return;
      bool overflow = false;
      int counted = 0;
      Take(item, overflow, counted);
      // What the kernel already queued behind it belongs to the same burst: it is taken now,
      // so that a burst of thousands of events runs one reconcile instead of one per event
      // (which took minutes and let the kernel queue overflow). A lone event still runs its
      // own reconcile at once.
      for (int i = 0; i < kMaxBatch && !stopping_; ++i) {
        // Poll gives nothing when the queue is empty, which ends the batch. One batch holds at
        // most 65,537 items: the one from Next and 1 << 16 polled ones.
        std::optional<WatchItem> more = watcher_->Poll();
        if (!more.has_value()) break;
        if (more->kind == WatchItem::kClosed) return;
        Take(*more, overflow, counted);
      }
      if (stopping_) return;
      if (overflow) {
        base::log::Printf("skills: the watcher lost notices; watching {} again from the disk", root_);
        // The new watches are in place before the reconcile reads the disk, so a change made
        // during it raises an event. It runs whatever `counted` says, since the lost notices may
        // have been ones that count.
        Rebuild();
        on_change_();
        continue;
      }
      // Zero when the batch held just errors or writes to files that do not matter here.
      if (counted > 0) on_change_();
    }
  }

  // One item of a batch: errors are logged, counted events keep the watched set in step.
  void Take(const WatchItem& item, bool& overflow, int& counted) {
    if (item.kind == WatchItem::kError) {
      base::log::Printf("skills: inotify watcher: {}", item.error);
      return;
    }
    // Tested before Counts, which looks for create, remove, rename and write, and would drop a
    // notice that carries the overflow bit alone.
    if (item.event.ops & platform::fswatch::kOverflow) {
      overflow = true;
      return;
    }
    if (!Counts(item.event)) return;
    if (!overflow) Track(item.event);  // after lost notices the rebuild makes the set anew
    ++counted;
  }

  // Events taken into one reconcile at most, so that a steady stream still reconciles now
  // and then.
  static constexpr int kMaxBatch = 1 << 16;

  static bool Counts(const WatchEvent& e) {
    using platform::fswatch::kCreate, platform::fswatch::kRemove, platform::fswatch::kRename, platform::fswatch::kWrite;
    // These count for any path, since a folder coming or going can change which Skills exist.
    if (e.ops & (kCreate | kRemove | kRename)) return true;
    if (!(e.ops & kWrite)) return false;
    // A write matters for the two files named here; a write to another file in a Skill's folder
    // runs no reconcile.
    std::string base = BaseName(e.path);
    return base == kSkillFile || base == kDisplayNameFile;
  }

  // Keeps the watched set in step with one event.
  void Track(const WatchEvent& e) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // A renamed folder is dropped under its old name like a deleted one. An inotify watch follows
    // the folder and not its name, so keeping it would report events under a path that is gone.
    if (e.ops & (platform::fswatch::kRemove | platform::fswatch::kRename)) {
      // The slash keeps siblings apart: removing "tools" takes "tools/fmt" with it but not
      // "tools-old".
      std::string prefix = e.path + "/";
      for (auto it = watched_.begin(); it != watched_.end();) {
        if (it->first != e.path && !it->first.starts_with(prefix)) {
          ++it;
          continue;
        }
        base::Error err = watcher_->Remove(it->first);
        // The kernel drops a watch by itself when its folder is deleted, so a watch that is
        // already gone is expected and not logged.
        if (err && !base::Is(err, kErrNotWatched)) base::log::Printf("skills: remove watch {}: {}", it->first, err);
        it = watched_.erase(it);
      }
    }
    // A separate test and not an else: ops is a set of bits, and an event with both removal and
    // creation must drop the old watches before it adds the new one.
    if (e.ops & platform::fswatch::kCreate) {
      std::optional<std::string> rel = RelativeBelow(root_, e.path);
      if (!rel.has_value() || *rel == ".") return;
      // Counts the slashes below the root: "tools" gives 0 and "tools/fmt" gives 1.
      int k = static_cast<int>(std::count(rel->begin(), rel->end(), '/'));
      struct stat st {};
      // Paths three or more levels down are outside the watched depth. lstat keeps links to
      // folders out, as AddTreeLocked does.
      if (k + 1 > 2 || ::lstat(e.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
      // The rest of the two levels: "tools" is added with depth 1, so folders already made inside
      // it are found as well, and "tools/fmt" with depth 0.
      if (base::Error err = AddTreeLocked(watched_, e.path, 1 - k))
        base::log::Printf("skills: watch new directory: {}", err);
    }
  }

  // After lost notices: the watched set is made again from the disk.
  void Rebuild() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      struct stat st {};
      // Folders that are still there keep their watch for now and are added again below; the rest,
      // including names now held by a link or a file, are dropped.
      if (::lstat(it->first.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        ++it;
        continue;
      }
      base::Error err = watcher_->Remove(it->first);
      if (err && !base::Is(err, kErrNotWatched)) base::log::Printf("skills: remove watch {}: {}", it->first, err);
      it = watched_.erase(it);
    }
    // Every folder is added again: one deleted and made anew under the same name needs a new
    // watch, and the watcher keeps one watch per folder however often it is added.
    std::map<std::string, bool> fresh;
    if (base::Error err = AddTreeLocked(fresh, root_, 2)) base::log::Printf("skills: watch canonical tree: {}", err);
    watched_ = std::move(fresh);
  }

  const std::unique_ptr<FileWatcher> watcher_;
  const std::string root_;
  const std::function<void()> on_change_;
  mutable base::Mutex mu_;
  // Used as a sorted set: a path is present or absent, and the value is true for each one. Both
  // the loop thread and the callers of AddTree and Watched reach it.
  std::map<std::string, bool> watched_ GUARDED_BY(mu_);
  std::atomic<bool> stopping_{false};
  // Joined in Stop, which the destructor calls before the fields are destroyed, so Run does not
  // outlive the watcher or the lock it uses.
  base::Thread thread_;
};

// root_backed_ is read from profile_ because `scope` has been moved from by then. Fields are
// initialized in the order of their declaration, so profile_ must be declared before root_backed_.
Manager::Manager(std::shared_ptr<const agents::Registry> agents, profiles::Scope scope,
                 platform::paths::ProfileRoot files)
    : agents_(std::move(agents)),
      profile_(std::move(scope)),
      files_(std::move(files)),
      root_backed_(profile_.profile.root_backed),
      watcher_factory_(DefaultWatcherFactory()) {}

// The watch callback and the Agent subscription both hold `this`, so they must end before the
// fields go.
Manager::~Manager() { Stop(); }

base::Result<std::unique_ptr<Manager>> Manager::NewProfileManager(std::shared_ptr<const agents::Registry> agents,
                                                                  profiles::Scope scope) {
  // Reads scope.root before the scope is moved into the Manager. The registry may be null here;
  // reconciling and scanning check for it.
  platform::paths::ProfileRoot files = TRY(platform::paths::NewProfileRoot(scope.root));
  return std::unique_ptr<Manager>(new Manager(std::move(agents), std::move(scope), std::move(files)));
}

void Manager::SetChangedHandler(std::function<void()> handler) {
  base::MutexLock lock(mu_);
  on_changed_ = std::move(handler);
}

// Start copies the factory, so a new one takes effect at the next Start and leaves a running watch
// as it is.
void Manager::SetWatcherFactory(WatcherFactory factory) {
  base::MutexLock lock(mu_);
  watcher_factory_ = std::move(factory);
}

void Manager::NotifyChanged() {
  std::function<void()> handler;
  {
    base::MutexLock lock(mu_);
    // Copied so that the handler runs without mu_ and may itself call SetChangedHandler. A handler
    // that is replaced meanwhile may still get this one call.
    handler = on_changed_;
  }
  if (handler) handler();
}

// Replaces an earlier subscription; a null owner leaves it as it is. The new one stands before the
// old is reset, so no change falls between them, though one may reach both. Stop drops the
// subscription and Start does not renew it.
void Manager::BindAgentChanges(AgentChangeSource* owner) {
  if (owner == nullptr) return;
  base::Registration reg = owner->Subscribe([this](const agents::Change& c) { OnAgentChange(c); });
  base::Registration old;
  {
    base::MutexLock lock(mu_);
    old = std::move(unsubscribe_agents_);
    unsubscribe_agents_ = std::move(reg);
  }
  old.Reset();
}

void Manager::OnAgentChange(const agents::Change& change) {
  if (change.kind != agents::kChangeList) return;
  base::Context ctx = base::Context::Background();
  // A change that names an accepted Agent enters through that Agent's work mutation, others
  // through the plain profile mutation. The callback has no way to return an error, so a failure
  // is logged.
  base::Result<Result> r =
      change.accepted_agent_id.empty() ? Reconcile(ctx) : ReconcileFromAcceptedWork(ctx, change.accepted_agent_id);
  if (!r.ok()) base::log::Printf("tarnwick: skills reconcile after Agent change: {}", r.error());
}

// May be called again, also after Stop; a watch from an earlier call is replaced. A failed watch
// is logged and startup goes on without one, while a failed migration or reconcile is returned.
// The watch is set up before the first reconcile, so edits made during that reconcile are noticed.
base::Error Manager::Start(const base::Context& ctx, profiles::MutationToken startup) {
  std::shared_ptr<Watch> watch;
  base::Error watch_err = [&]() -> base::Error {
    std::string root = files_.SkillsRoot();
    // The root must exist before it can be watched, and a new profile may not have it yet.
    if (base::Error err = platform::filestore::MkdirAll(root, 0755))
      return base::Wrapf(err, "skills: mkdir source root {}: {}", root, err);
    WatcherFactory factory;
    {
      base::MutexLock lock(mu_);
      factory = watcher_factory_;
    }
    base::Result<std::unique_ptr<FileWatcher>> made = factory();
    if (!made.ok()) return base::Wrapf(made.error(), "skills: inotify watcher: {}", made.error());
    auto w = std::make_shared<Watch>(std::move(made).release_value(), root, [this] { OnSourceChanged(); });
    if (base::Error err = w->AddTree(root, 2)) {
      base::Error wrapped = base::Wrapf(err, "skills: watch canonical tree: {}", err);
      // The loop has not started here, so closing the watcher is enough, and an error from that is
      // returned with the first one.
      return base::Join(wrapped, w->Close());
    }
    w->StartLoop();
    watch = std::move(w);
    return {};
  }();
  if (watch_err) base::log::Printf("tarnwick: skills watch: {}", watch_err);
  std::shared_ptr<Watch> previous;
  {
    base::MutexLock lock(mu_);
    previous = std::move(watch_);
    watch_ = std::move(watch);
    startup_mutation_ = std::move(startup);
  }
  // Done without mu_: the old loop thread may be in a reconcile that calls NotifyChanged, which
  // takes mu_, and joining it with the lock held would block both.
  if (previous) previous->Stop();
  if (base::Error err = Activate(ctx)) {
    base::log::Printf("tarnwick: skills startup: {}", err);
    return err;
  }
  return {};
}

// Migrates first, then reconciles, both under the startup token. The token is cleared when both
// have worked; after a failure it stays until the next Start or Stop replaces it.
base::Error Manager::Activate(const base::Context& ctx) {
  profiles::MutationToken token;
  {
    base::MutexLock lock(mu_);
    token = startup_mutation_;
  }
  if (base::Error err = MigrateLegacy(ctx, token)) return base::Wrapf(err, "skills migration: {}", err);
  base::Result<Result> r = ReconcileIn(ctx, "", &token);
  if (!r.ok()) return r.error();
  base::MutexLock lock(mu_);
  startup_mutation_ = profiles::MutationToken();
  return {};
}

// Moves the watch and the subscription out under mu_ and ends them without it, since the loop
// thread may still need mu_ to finish. Calling it twice is harmless: the second call finds nothing
// to end.
void Manager::Stop() {
  std::shared_ptr<Watch> watch;
  base::Registration subscription;
  {
    base::MutexLock lock(mu_);
    watch = std::move(watch_);
    subscription = std::move(unsubscribe_agents_);
    startup_mutation_ = profiles::MutationToken();
  }
  if (watch) watch->Stop();
  subscription.Reset();
}

void Manager::OnSourceChanged() {
  // Runs on the watch thread. An edit to a Skill's text usually changes no link, yet listeners
  // must hear of it, which is why the notice below does not depend on the result alone.
  base::Result<Result> r = Reconcile(base::Context::Background());
  // Each counted event announces itself once: here unless the reconcile already did.
  if (!r.ok() || !r->Changed()) NotifyChanged();
  if (!r.ok()) base::log::Printf("tarnwick: skills reconcile on watch event: {}", r.error());
}

std::vector<std::string> Manager::WatchedForTest() const {
  // The shared pointer keeps the Watch alive while it is read, even when Stop lets go of it at the
  // same moment.
  std::shared_ptr<Watch> watch;
  {
    base::MutexLock lock(mu_);
    watch = watch_;
  }
  return watch ? watch->Watched() : std::vector<std::string>{};
}

// Takes no lock here, so a function running inside WithChange can call it while operations_ is
// held.
base::Result<std::vector<CheckedSkill>> Manager::ListChecked() const { return ListCheckedAt(files_.SkillsRoot()); }

base::Result<Skill> Manager::Find(std::string_view id) const { return FindAt(files_.SkillsRoot(), id); }

base::Result<std::string> Manager::SkillFolder(std::string_view id) const {
  std::vector<CheckedSkill> all = TRY(ListChecked());
  // Broken Skills are found as well, since the report is not looked at. An unknown id gives an
  // error that still matches kErrUnknownSkillID.
  for (const CheckedSkill& c : all) {
    if (c.skill.id == id) return c.skill.source_path;
  }
  return base::Wrapf(kErrUnknownSkillID, "{}: {}", kErrUnknownSkillID.text(), base::Quote(id));
}

base::Result<SkillContents> Manager::Contents(std::string_view id) {
  // Held over both steps, so a change made through WithChange cannot move or delete the folder
  // between finding and reading it.
  base::MutexLock lock(operations_);
  Skill s = TRY(FindAt(files_.SkillsRoot(), id));
  return ReadContents(s.source_path);
}

// Runs `fn` inside the profile mutation and with operations_ held, in the same order as
// ReconcileIn. `fn` must therefore not call Reconcile or Contents, which take operations_
// themselves. An empty agent_id selects the plain profile mutation.
base::Error Manager::WithChange(std::string_view agent_id, const std::function<base::Error()>& fn) {
  auto body = [&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    return fn();
  };
  if (!agent_id.empty()) return profile_.WithAgentWorkMutation(agent_id, body);
  return profile_.WithProfileMutation(body);
}

base::Result<Result> Manager::Reconcile(const base::Context& ctx) { return ReconcileIn(ctx, "", nullptr); }

base::Result<Result> Manager::ReconcileFromAcceptedWork(const base::Context& ctx, std::string_view agent_id) {
  return ReconcileIn(ctx, agent_id, nullptr);
}

// A token wins over an agent_id, and with neither the plain profile mutation is used. The result
// leaves through `out`, because the mutation body can return just an error; it is handed on when
// the mutation as a whole succeeded.
base::Result<Result> Manager::ReconcileIn(const base::Context& ctx, std::string_view agent_id,
                                          const profiles::MutationToken* token) {
  Result out;
  auto body = [&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    out = TRY(ReconcileLocked(ctx));
    return {};
  };
  base::Error err;
  if (token != nullptr) {
    err = profile_.WithProfileMutation(*token, body);
  } else if (!agent_id.empty()) {
    err = profile_.WithAgentWorkMutation(agent_id, body);
  } else {
    err = profile_.WithProfileMutation(body);
  }
  if (err) return err;
  return out;
}

base::Result<Result> Manager::ReconcileLocked(const base::Context&) {
  Result r = TRY(ReconcileProfileFrom(files_.SkillsRoot()));
  // The handler runs here with operations_ still held and inside the mutation, so it must not call
  // back into methods that take that lock.
  if (r.Changed()) NotifyChanged();
  return r;
}

base::Result<AssignmentState> Manager::LoadAssignmentsLocked() const { return LoadAssignments(files_.Root()); }

base::Error Manager::SaveAssignmentsLocked(int format_version, const Assignments& skills) const {
  return SaveAssignments(files_.Root(), format_version, skills);
}

base::Result<Assignment> Manager::PrepareAssignment(bool global, const std::vector<std::string>& agent_ids,
                                                    const std::vector<std::string>& group_ids) const {
  // A global grant needs no ids, so the lists are dropped and the registry is not read.
  if (global) return Assignment{true, {}, {}};
  agents::Membership m = TRY(agents::ReadMembership(agents_.get(), profile_));
  // Qualified because the member function hides the free function of the same name.
  return skills::PrepareAssignment(m, global, agent_ids, group_ids);
}

// Links are written to point below skills_root, which also decides which existing links are the
// program's. The library itself is read from files_.SkillsRoot(); ReconcileLocked passes the same
// path for both. Entries are cleaned and saved first, then the Agents are done one by one.
base::Result<Result> Manager::ReconcileProfileFrom(const std::string& skills_root) {
  if (!agents_) return base::Errorf("skills: Agent registry not configured");
  agents::Membership membership = TRY(agents::ReadMembership(agents_.get(), profile_));
  std::vector<std::string> agent_ids;
  for (const agents::Agent& a : membership.agents) {
    // The assistant gets no links, and since it is missing from this list, an assignment that
    // names it loses that id below.
    if (!a.id.empty() && a.id != agents::kAssistantID) agent_ids.push_back(a.id);
  }
  // One pass over the library gives both the usable Skills and every Skill.
  std::vector<CheckedSkill> all = TRY(ListCheckedAt(files_.SkillsRoot()));
  // Points into `all`, which must not change from here on.
  std::vector<const Skill*> usable;
  for (const CheckedSkill& c : all) {
    if (!c.report.IsBroken()) usable.push_back(&c.skill);
  }
  AssignmentState state = TRY(LoadAssignments(files_.Root()));

  bool changed = false;
  std::map<std::string, bool> known;
  for (const CheckedSkill& c : all) known[c.skill.id] = true;
  std::map<std::string, bool> listed_agents;
  for (const std::string& id : agent_ids) listed_agents[id] = true;
  for (auto it = state.skills.begin(); it != state.skills.end();) {
    // Tested against the whole library, broken Skills included: a Skill that is broken for a while
    // keeps its assignment, and one whose folder is gone or renamed loses it.
    if (known.count(it->first) == 0) {
      it = state.skills.erase(it);
      changed = true;
      continue;
    }
    Assignment& a = it->second;
    if (a.global) {
      if (!a.agent_ids.empty() || !a.agent_group_ids.empty()) {
        a.agent_ids.clear();
        a.agent_group_ids.clear();
        changed = true;
      }
    } else {
      std::vector<std::string> ids;
      // Normalized and then cut down to listed Agents: " bob", "gone", "bob" becomes "bob" when no
      // Agent "gone" exists.
      for (std::string& id : NormalizedAgentIDs(a.agent_ids)) {
        if (listed_agents.count(id) > 0) ids.push_back(std::move(id));
      }
      std::vector<std::string> groups;
      for (std::string& g : NormalizedAgentIDs(a.agent_group_ids)) {
        // A group stays as long as it exists, even when its chain of parents is a loop and it
        // covers nobody at present.
        if (membership.groups.count(g) > 0) groups.push_back(std::move(g));
      }
      // Compared with the stored lists, so an entry that was already in order does not cause a
      // rewrite and a notice.
      if (ids != a.agent_ids || groups != a.agent_group_ids) {
        a = Assignment{false, std::move(ids), std::move(groups)};
        changed = true;
      }
    }
    ++it;
  }
  for (const Skill* s : usable) {
    if (state.skills.count(s->id) == 0) {
      // A new usable Skill goes to everyone by default. One that is broken from the start gets its
      // entry when it is first usable.
      state.skills[s->id] = Assignment{true, {}, {}};
      changed = true;
    }
  }
  Result result;
  if (changed) {
    // Saved before the first link is touched: if a link fails later, the next run works from the
    // same assignments.
    TRY(SaveAssignments(files_.Root(), state.format_version, state.skills));
    result.assignment_state_changed = true;
  }

  static const std::vector<std::string> kNoGroups;
  for (const std::string& agent_id : agent_ids) {
    auto of = membership.of.find(agent_id);
    // An Agent without an entry in membership.of has no usable group chain, so global and direct
    // grants alone can cover it.
    const std::vector<std::string>& ancestry = of == membership.of.end() ? kNoGroups : of->second;
    std::map<std::string, std::string> wanted;
    for (const Skill* s : usable) {
      auto a = state.skills.find(s->id);
      if (a == state.skills.end() || !Covers(a->second, agent_id, ancestry)) continue;
      // Carries the Skill's place in the library over to skills_root: "tools/fmt" below one root
      // becomes "tools/fmt" below the other. A Skill outside the library stops the reconcile.
      std::optional<std::string> rel = RelativeBelow(files_.SkillsRoot(), s->source_path);
      if (!rel.has_value()) return base::Errorf("skills: {} is not inside {}", s->source_path, files_.SkillsRoot());
      wanted.emplace(s->id, platform::paths::Join({skills_root, *rel}));
    }
    // The first Agent that fails ends the run; foreign entries are no failure and are collected in
    // the result.
    TRY(ReconcileAgent(skills_root, agent_id, wanted, result));
  }
  return result;
}

base::Error Manager::ReconcileAgent(const std::string& skills_root, const std::string& agent_id,
                                    const std::map<std::string, std::string>& wanted, Result& result) {
  std::string dir = TRY(files_.AgentDir(agent_id));
  // Agents' CLIs write these folders themselves: a link there would carry the program's links
  // into whatever folder it points to, so only real folders are worked in.
  std::optional<ForeignEntry> blocked = TRY(ForeignFolder(dir + "/.agents", "agents"));
  // Checked from the outside in: below a linked .agents, the path .agents/skills would already
  // lead into the other folder.
  if (!blocked.has_value()) blocked = TRY(ForeignFolder(dir + "/.agents/skills", "agents"));
  if (blocked.has_value()) {
    result.foreign.push_back(std::move(*blocked));
  } else {
    std::string target = dir + "/.agents/skills";
    if (base::Error err = platform::filestore::MkdirAll(target, 0755))
      return base::Wrapf(err, "skills: mkdir Agent target: {}", err);
    TRY(ReconcileTarget(skills_root, target, "agents", wanted, result));
  }
  // Done even when .agents was blocked, as the two folders are judged apart.
  std::optional<ForeignEntry> claude_dir = TRY(ForeignFolder(dir + "/.claude", "claude"));
  if (claude_dir.has_value()) {
    result.foreign.push_back(std::move(*claude_dir));
    // MigrateLegacy waits while this is set.
    result.claude_target_blocked = true;
    return {};
  }
  if (base::Error err = platform::filestore::MkdirAll(dir + "/.claude", 0755))
    return base::Wrapf(err, "skills: mkdir Claude target: {}", err);
  std::string link = dir + "/.claude/skills";
  base::Result<std::optional<struct stat>> st = Lstat(link);
  // The link is relative to the Agent's own folder. It is not entered in `created`, so making it
  // announces nothing.
  if (st.ok() && !st->has_value()) return Symlink(kClaudeLinkText, link);
  // Reached when something lies there or lstat failed; in the second case this call looks again
  // and returns the error with its context.
  std::optional<ForeignEntry> foreign = TRY(ForeignClaudeTarget(dir));
  if (foreign.has_value()) {
    foreign->target_dir = "claude";
    result.foreign.push_back(std::move(*foreign));
    result.claude_target_blocked = true;
  }
  return {};
}

// Reads without changing anything and reports what a reconcile would leave alone, with the Agent's
// id as target_dir. It goes by the registry's list and needs no group membership.
base::Result<std::vector<ForeignEntry>> Manager::ScanForeign() const {
  if (!agents_) return base::Errorf("skills: Agent registry not configured");
  std::vector<agents::Agent> listed = TRY(agents_->List());
  std::vector<ForeignEntry> out;
  for (const agents::Agent& a : listed) {
    if (a.id == agents::kAssistantID) continue;
    std::string dir = TRY(files_.AgentDir(a.id));
    std::optional<ForeignEntry> blocked = TRY(ForeignFolder(dir + "/.agents", a.id));
    if (!blocked.has_value()) blocked = TRY(ForeignFolder(dir + "/.agents/skills", a.id));
    if (blocked.has_value()) {
      out.push_back(std::move(*blocked));
    } else {
      TRY(ScanTargetForeign(files_.SkillsRoot(), dir + "/.agents/skills", a.id, out));
    }
    std::optional<ForeignEntry> claude = TRY(ForeignClaudeTarget(dir));
    if (claude.has_value()) {
      claude->target_dir = a.id;
      out.push_back(std::move(*claude));
    }
  }
  return out;
}

// Runs until it has finished once, and just for a root-backed profile. New links are made first,
// legacy ones removed second and the marker written last, so stopping at any point leads to a
// repeat at the next start and not to a skipped step.
base::Error Manager::MigrateLegacy(const base::Context& ctx, const profiles::MutationToken& token) {
  if (!root_backed_) return {};
  std::string state_dir = files_.StateRoot();
  std::optional<struct stat> marker = TRY(Lstat(state_dir + "/" + std::string(kMigrationMarker)));
  if (marker.has_value()) return {};
  bool blocked = false;
  TRY(profile_.WithProfileMutation(token, [&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    Result r = TRY(ReconcileLocked(ctx));  // announces a change itself
    // Taken out of the body because the cleanup below must wait while an Agent's .claude/skills is
    // not the program's link: that Agent may still rely on the legacy ones.
    blocked = r.claude_target_blocked;
    return {};
  }));
  if (blocked) {
    base::log::Printf("skills: legacy migration waits for Agent-local Claude Skills folders Tarnwick does not manage");
    return {};
  }
  for (auto dir_of : {platform::paths::ClaudeSkillsDir, platform::paths::AgentsSkillsDir}) {
    base::Result<std::string> dir = dir_of();
    base::Error err = dir.ok() ? RemoveLegacyOwnedLinks(*dir, files_.SkillsRoot()) : dir.error();
    // Logged and not returned, so a folder that cannot be cleaned does not fail the startup.
    // Without the marker the next start tries again.
    if (err) {
      base::log::Printf("skills: legacy migration cleanup: {}", err);
      return {};
    }
  }
  return WriteMarker(state_dir);
}

}  // namespace domain::skills
