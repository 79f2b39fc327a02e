// The in-memory run index: building it, keeping it right for the store's own saves, pages of
// runs read through it, and the Task list whose run summaries come from it.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/format.h"
#include "domain/tasks/files.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/store.h"

namespace domain::tasks {
namespace {

// Keeps a map from run keys to the few fields that filters, sorting and search need, so a page can
// be chosen without opening every run file. RefreshRunIndex builds the map on first use, one Task
// folder at a time through RefreshTaskRunIndex, and IndexRunResult later corrects single entries
// after saves and reads. The map, the per-Task folder errors and the marks of a running reconcile
// pass are shared under run_index_mu_; helpers such as MatchingRunKeys take no lock and need the
// index built. Page reads fetch the full record from disk and compare it with its entry, so a file
// changed elsewhere is noticed.
std::string UnreadableReason(const std::string& run_id, const base::Error& err) {
  return fmt::format("run record {}.json unreadable: {}", run_id, err);
}

}  // namespace

// The result must depend on the record alone: readers compare a fresh result with the indexed one
// to tell whether the file changed, so a clock or other outside input here would make ListRunPage
// start over without end.
RunMetadata MetadataForRun(const RunRecord& r) {
  RunMetadata m;
  m.run_id = r.id;
  m.task_id = r.task_id;
  m.agent_id = r.agent_id;
  m.status = r.status;
  m.origin = r.origin.kind;
  m.created_at = r.created_at;
  // Falls back like SortTime in store_runs.cc, and the two must agree for both listings to order
  // alike. With created_at 0, started_at 500 and updated_at 900 the run sorts at 500.
  m.sort_ts = r.created_at != 0 ? r.created_at : r.started_at != 0 ? r.started_at : r.updated_at;
  // The line breaks keep a one-line search term from matching across the end of one field and the
  // start of the next.
  m.text = internal::Lower(r.task_name + "\n" + r.final_response + "\n" + r.error);
  m.notice_pending = r.chat_notification.state == "pending";
  if (m.notice_pending) m.notice_stream = r.chat_notification.stream;
  return m;
}

bool RunMetadata::Matches(const RunFilter& f) const {
  if (!f.task_id.empty() && f.task_id != task_id) return false;
  if (!f.agent_id.empty() && f.agent_id != agent_id) return false;
  if (!f.status.empty() && f.status != status) return false;
  if (!f.origin.empty() && f.origin != origin) return false;
  // The time window is half open: with from_ms 100 and before_ms 200, a run made at 100 matches
  // and one made at 200 does not, so adjoining windows never share a run.
  if (f.from_ms && created_at < *f.from_ms) return false;
  if (f.before_ms && created_at >= *f.before_ms) return false;
  // A task_ids set that is present but empty rejects every run, unlike the empty strings above,
  // which mean no restriction.
  if (f.task_ids && !f.task_ids->contains(task_id)) return false;
  if (f.excluded.contains(run_id)) return false;
  // The text was lowered when the metadata was built but the term is compared as given, so callers
  // must lower it. A run whose agent is in search_agent_ids passes even when its text lacks the
  // term.
  if (!f.search.empty() && text.find(f.search) == std::string::npos && !f.search_agent_ids.contains(agent_id)) {
    return false;
  }
  return true;
}

// Reads up to 128 names, then calls visit for them, so memory stays bounded in a big folder. A
// missing folder counts as empty, and the first error from visit ends the walk and is returned.
base::Error VisitTaskDirectory(const std::string& dir, const VisitFn& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return base::Errno("open", dir, errno);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<FolderEntry> batch;
  for (;;) {
    batch.clear();
    base::Error read_error;
    while (batch.size() < 128) {
      // readdir returns null both at the end and on failure; errno tells them apart only if it was
      // cleared before the call.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) read_error = base::Errno("readdirent", dir, errno);
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems give no entry type, so it is looked up. Links are not followed, and an
      // entry whose lookup fails counts as not a folder.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      batch.push_back(FolderEntry{std::string(name), is_dir});
    }
    if (read_error) return read_error;
    for (const FolderEntry& entry : batch) TRY(visit(entry));
    // A short batch means the end was reached: 130 entries come as 128 and 2, while exactly 128
    // take one more, empty round.
    if (batch.size() < 128) return {};
  }
}

void Store::IndexRunResult(const std::string& task_id, const std::string& run_id, const base::Error& err,
                           const RunRecord& record) {
  RunIndexKey key{task_id, run_id};
  // Marks the key so that a reconcile pass, which may have read the file before this change, does
  // not put its older result over this one.
  if (run_index_pass_) run_index_pass_->touched.insert(key);
  if (!run_index_) return;
  if (err && base::Is(err, kErrNotFound)) {
    run_index_->erase(key);
    return;
  }
  RunIndexEntry entry;
  entry.metadata = MetadataForRun(record);
  if (err) entry.reason = UnreadableReason(run_id, err);
  (*run_index_)[key] = std::move(entry);
}

void Store::RemoveTaskRunIndex(const std::string& task_id) const {
  if (run_index_pass_) run_index_pass_->deleted_tasks.insert(task_id);
  if (run_index_) {
    // Relies on keys being ordered by task_id first, so one Task's entries lie side by side; erase
    // hands back the next position, which keeps the walk valid.
    auto it = run_index_->lower_bound(RunIndexKey{task_id, ""});
    while (it != run_index_->end() && it->first.task_id == task_id) it = run_index_->erase(it);
  }
  run_index_errors_.erase(task_id);
}

base::Partial<RunIndexEntry> Store::ReadRunIndexEntry(const std::string& task_id, const std::string& run_id) const {
  RunIndexFile file = hooks_.read_run_index_file(RunsDir(task_id) + "/" + run_id + ".json");
  base::Result<RunRecord> normalized = NormalizeRunRecord(task_id, run_id, file.error, std::move(file.record));
  RunIndexEntry entry;
  // Set before the error check, so the entry of a file that was read but could not be used carries
  // its digest too.
  entry.digest = std::move(file.digest);
  if (!normalized.ok()) {
    entry.reason = UnreadableReason(run_id, normalized.error());
    return {std::move(entry), normalized.error()};
  }
  entry.metadata = MetadataForRun(*normalized);
  return {std::move(entry), {}};
}

void Store::RefreshTaskRunIndex(const std::string& task_id) const {
  RemoveTaskRunIndex(task_id);
  // The visit's callback is not seen to hold the lock, so it only collects.
  std::vector<std::pair<std::string, RunIndexEntry>> found;
  base::Error err = hooks_.visit_run_directory(RunsDir(task_id), [&](const FolderEntry& e) -> base::Error {
    if (e.is_dir || !internal::IsJSONFile(e.name)) return {};
    std::string run_id = internal::RunIDOf(e.name);
    auto [entry, read_error] = ReadRunIndexEntry(task_id, run_id);
    // A file that vanished between the listing and the read gets no entry; other failures keep
    // one, with the reason in it.
    if (!read_error || !base::Is(read_error, kErrNotFound)) found.emplace_back(run_id, std::move(entry));
    return {};
  });
  for (auto& [run_id, entry] : found) (*run_index_)[RunIndexKey{task_id, run_id}] = std::move(entry);
  // Entries found before the folder failed stay in the map, but MatchingRunKeys passes over the
  // whole Task while this error stands.
  if (err) run_index_errors_[task_id] = fmt::format("run records unreadable: {}", err);
}

base::Error Store::RefreshRunIndex() const {
  // The map must exist before the Tasks are refreshed, since RefreshTaskRunIndex writes straight
  // into it. If the root cannot be walked it is dropped again, so the next reader retries instead
  // of seeing an empty history.
  run_index_.emplace();
  run_index_errors_.clear();
  std::vector<std::string> tasks;
  base::Error err = hooks_.visit_run_directory(root_, [&](const FolderEntry& e) -> base::Error {
    if (e.is_dir && ValidTaskID(e.name)) tasks.push_back(e.name);
    return {};
  });
  if (err) {
    run_index_.reset();
    return err;
  }
  for (const std::string& task_id : tasks) RefreshTaskRunIndex(task_id);
  return {};
}

std::vector<RunIndexKey> Store::MatchingRunKeys(const RunFilter& filter) const {
  // Pointers into the map avoid copying metadata for the sort; they hold because nothing changes
  // the map before the keys are copied out.
  std::vector<std::pair<const RunIndexKey*, const RunMetadata*>> hits;
  for (const auto& [key, entry] : *run_index_) {
    if (!entry.reason.empty() || run_index_errors_.contains(key.task_id)) continue;
    if (entry.metadata.Matches(filter)) hits.emplace_back(&key, &entry.metadata);
  }
  std::sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
    if (a.second->sort_ts != b.second->sort_ts) return a.second->sort_ts > b.second->sort_ts;
    if (a.second->run_id != b.second->run_id) return a.second->run_id > b.second->run_id;
    if (a.first->task_id != b.first->task_id) return a.first->task_id > b.first->task_id;
    return a.first->run_id > b.first->run_id;
  });
  std::vector<RunIndexKey> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(*h.first);
  return out;
}

base::Result<RunPage> Store::ListRunPage(int64_t offset, int64_t limit, const RunFilter& filter) {
  if (offset < 0 || limit < 1) return base::Error::New("tasks: invalid task run page");
  base::MutexLock lock(run_index_mu_);
  if (!run_index_) TRY(RefreshRunIndex());
  // Records already read survive a restart of the loop, so each round reuses them. A restart
  // follows a correction of the index, which can change the total, the order and which runs fall
  // on the page.
  std::map<RunIndexKey, RunRecord> read;
  for (;;) {
    std::vector<RunIndexKey> keys = MatchingRunKeys(filter);
    RunPage page;
    page.total = static_cast<int64_t>(keys.size());
    bool again = false;
    // An offset past the end is cut to the total, which gives an empty page with the right total:
    // offset 50 of 20 starts at 20 and reads nothing.
    for (size_t i = static_cast<size_t>(std::min<int64_t>(offset, page.total)); i < keys.size(); ++i) {
      if (static_cast<int64_t>(page.records.size()) >= limit) break;
      const RunIndexKey& key = keys[i];
      auto it = read.find(key);
      if (it == read.end()) {
        base::Result<RunRecord> record = ReadRunRecord(key.task_id, key.run_id);
        if (!record.ok()) {
          IndexRunResult(key.task_id, key.run_id, record.error(), {});
          again = true;
          break;
        }
        it = read.emplace(key, std::move(record).value()).first;
      }
      if (MetadataForRun(it->second) != run_index_->at(key).metadata) {
        IndexRunResult(key.task_id, key.run_id, {}, it->second);
        again = true;
        break;
      }
      page.records.push_back(it->second);
    }
    if (!again) return page;
  }
}

base::Result<std::vector<RunRecord>> Store::ListPendingNoticeRuns(std::string_view agent_id, std::string_view stream) {
  base::MutexLock lock(run_index_mu_);
  if (!run_index_) TRY(RefreshRunIndex());
  // Keys are copied first because IndexRunResult below may erase entries, which must not happen
  // while the map is being walked.
  std::vector<RunIndexKey> keys;
  for (const auto& [key, entry] : *run_index_) {
    const RunMetadata& m = entry.metadata;
    if (!entry.reason.empty() || !m.notice_pending) continue;
    if (!agent_id.empty() && m.agent_id != agent_id) continue;
    if (!stream.empty() && m.notice_stream != stream) continue;
    keys.push_back(key);
  }
  std::vector<RunRecord> out;
  for (const RunIndexKey& key : keys) {
    base::Result<RunRecord> record = ReadRunRecord(key.task_id, key.run_id);
    if (!record.ok()) {
      IndexRunResult(key.task_id, key.run_id, record.error(), {});
      continue;
    }
    if (MetadataForRun(*record) != run_index_->at(key).metadata) IndexRunResult(key.task_id, key.run_id, {}, *record);
    out.push_back(std::move(record).value());
  }
  return out;
}

base::Result<std::vector<CheckedTask>> Store::ListIndexedTasks() const {
  base::MutexLock lock(run_index_mu_);
  if (!run_index_) TRY(RefreshRunIndex());
  std::map<std::string, RunsSummary> summaries;
  for (const auto& [key, entry] : *run_index_) {
    RunsSummary& s = summaries[key.task_id];
    if (!entry.reason.empty()) {
      // Unreadable records become problems of their Task and never its active run. Among active
      // runs the smallest run id wins, as in ScanRuns.
      s.problems.push_back(entry.reason);
    } else if (IsActiveRunStatus(entry.metadata.status) &&
               (!s.active_run || entry.metadata.run_id < s.active_run->id)) {
      s.active_run = ActiveRun{entry.metadata.run_id, entry.metadata.status};
    }
  }
  for (const auto& [task_id, text] : run_index_errors_) summaries[task_id].problems.push_back(text);
  return ListTasks([&](const std::string& task_id) -> base::Result<CheckedTask> {
    return ReadTaskWithRuns(task_id, [&](const std::string& id) -> base::Result<RunsSummary> {
      auto it = summaries.find(id);
      if (it == summaries.end()) return RunsSummary{};
      RunsSummary s = it->second;
      // Sorting a copy gives the problems a fixed order, with folder errors, which were appended
      // last, mixed in among record errors.
      std::sort(s.problems.begin(), s.problems.end());
      return s;
    });
  });
}

std::optional<std::map<RunIndexKey, RunIndexEntry>> Store::RunIndexSnapshot() const {
  base::MutexLock lock(run_index_mu_);
  return run_index_;
}

std::map<std::string, std::string> Store::RunIndexErrorsSnapshot() const {
  base::MutexLock lock(run_index_mu_);
  return run_index_errors_;
}

}  // namespace domain::tasks
