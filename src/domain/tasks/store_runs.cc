// Run records: ids, saves, reads, listings, the active-run scan.

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "domain/tasks/files.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/store.h"
#include "platform/digest/digest.h"
#include "platform/filestore/filestore.h"

namespace domain::tasks {
namespace {

using internal::Exists;
using internal::IsJSONFile;
using internal::RunIDOf;

// Stores each run as a JSON file in its Task's runs folder and reads it back, singly or in lists.
// A save checks the record, stamps it, writes the file and then updates the run index, all but the
// checks under run_index_mu_. Single reads and listings go through ReadRunRecord and
// NormalizeRunRecord, which fill gaps from the file's place and refuse a record that names another
// Task. ScanRuns reads the folder by itself, without the index, to find a Task's active run and to
// collect its unreadable records as problems.
int64_t SortTime(const RunRecord& r) {
  if (r.created_at != 0) return r.created_at;
  if (r.started_at != 0) return r.started_at;
  return r.updated_at;
}

void FillDefaults(RunRecord& r) {
  if (r.output_destination.kind.empty()) r.output_destination.kind = kOutputDefault;
}

}  // namespace

bool IsActiveRunStatus(std::string_view status) { return status == kRunQueued || status == kRunRunning; }

// SaveRunRecord refuses a status outside this list, while the read path does not check it, so
// readers can still meet other values.
bool IsKnownRunStatus(std::string_view status) {
  return status == kRunQueued || status == kRunRunning || status == kRunSucceeded || status == kRunFailed ||
         status == kRunCanceled || status == kRunSkipped;
}

base::Result<RunRecord> ReadRunFile(const std::string& path) { return internal::ReadRecord<RunRecord>(path); }

RunIndexFile ReadRunIndexFile(const std::string& path) {
  RunIndexFile out;
  base::Result<std::string> text = internal::ReadRecordFile(path);
  if (!text.ok()) {
    out.error = text.error();
    return out;
  }
  // Taken from the raw text before decoding, so a file with broken content still has a digest; one
  // that could not be read has none.
  out.digest = platform::digest::Sha256Hex(*text);
  base::Result<RunRecord> record = internal::DecodeRecord<RunRecord>(*text);
  if (record.ok()) {
    out.record = std::move(record).value();
  } else {
    out.error = record.error();
  }
  return out;
}

base::Result<std::string> Store::NewRunID(std::string_view task_id) const {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  // An id whose file already exists is drawn again, up to 20 times in all. The id is not reserved:
  // no file is made here, so it counts as taken only once a record is saved under it. A failing
  // generator or an invalid id ends the search at once.
  for (int draw = 0; draw < 20; ++draw) {
    std::string id = TRY(hooks_.run_id_fn());
    if (!ValidTaskID(id)) return base::Errorf("tasks: invalid generated run id {}", base::Quote(id));
    if (!TRY(Exists(RunsDir(task_id) + "/" + id + ".json"))) return id;
  }
  return base::Error::New("tasks: could not allocate task run id");
}

base::Error Store::SaveRunRecord(RunRecord record) {
  if (!ValidTaskID(record.task_id)) return kErrInvalidTaskID;
  if (!ValidTaskID(record.id)) return base::Errorf("tasks: invalid task run id {}", base::Quote(record.id));
  if (!IsKnownRunStatus(record.status)) {
    return base::Errorf("tasks: invalid task run status {}", base::Quote(record.status));
  }
  TRY(CheckTaskFolder(record.task_id));
  // Held from the time stamp through the write to the index update, so users of the index under
  // this lock never see the new file with the old entry, and two saves cannot update the index in
  // another order than they wrote.
  base::MutexLock lock(run_index_mu_);
  int64_t now = Now();
  // created_at is set only when zero, so saving an existing record again keeps its age and its
  // place in the listings, while updated_at moves with each save.
  if (record.created_at == 0) record.created_at = now;
  record.updated_at = now;
  record.profile_id = profile_id_;
  FillDefaults(record);
  std::string dir = RunsDir(record.task_id);
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "tasks: mkdir runs");
  // The hook sees the record as it will be written, stamps and defaults included, and an error
  // from it stops the save before the file is touched.
  if (hooks_.before_run_save) TRY_WRAP(hooks_.before_run_save(record), "tasks: write run record");
  TRY_WRAP(platform::filestore::WriteJSONFile(dir + "/" + record.id + ".json", record, 0644),
           "tasks: write run record");
  // Reached only after the write succeeded, so a failed save leaves the index as it was.
  if (run_index_) IndexRunResult(record.task_id, record.id, {}, record);
  return {};
}

// Shared by ReadRunRecord and the index's ReadRunIndexEntry, so both judge a file alike. A missing
// file becomes kErrNotFound, which callers treat as a run that is gone; other read errors keep
// their cause and count as unreadable.
base::Result<RunRecord> Store::NormalizeRunRecord(const std::string& task_id, const std::string& run_id,
                                                  const base::Error& read_error, RunRecord record) const {
  if (read_error) {
    if (base::Is(read_error, base::kErrNotExist)) return WithDetail(kErrNotFound, run_id);
    return base::Wrap(read_error, "tasks: read run record");
  }
  if (record.id.empty()) record.id = run_id;
  // Filled before the comparison below, so a record without a task_id is taken to belong to the
  // folder it lies in, while one naming another Task is an error. The profile id is always the
  // store's own, whatever the file says.
  if (record.task_id.empty()) record.task_id = task_id;
  record.profile_id = profile_id_;
  if (record.task_id != task_id) {
    return base::Errorf("tasks: run record {} belongs to task {}", run_id, record.task_id);
  }
  FillDefaults(record);
  return record;
}

base::Result<RunRecord> Store::ReadRunRecord(const std::string& task_id, const std::string& run_id) const {
  base::Result<RunRecord> read = hooks_.read_run_file(RunsDir(task_id) + "/" + run_id + ".json");
  if (!read.ok()) return NormalizeRunRecord(task_id, run_id, read.error(), {});
  return NormalizeRunRecord(task_id, run_id, {}, std::move(read).value());
}

// Both ids become parts of a file path, so they are checked here; ReadRunRecord itself takes them
// as they come.
base::Result<RunRecord> Store::GetRunRecord(std::string_view task_id, std::string_view run_id) const {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  if (!ValidTaskID(run_id)) return base::Errorf("tasks: invalid task run id {}", base::Quote(run_id));
  return ReadRunRecord(std::string(task_id), std::string(run_id));
}

std::vector<RunRecord> Store::ListRunRecordsForTask(const std::string& task_id, base::Error* list_error) const {
  std::vector<RunRecord> out;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(RunsDir(task_id));
  if (!entries.ok()) {
    // A Task without a runs folder simply has no runs, so list_error stays untouched; callers must
    // pass a valid pointer, as it is written without a check.
    if (!base::Is(entries.error(), base::kErrNotExist)) *list_error = base::Wrap(entries.error(), "tasks: list runs");
    return out;
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir || !IsJSONFile(entry.name)) continue;
    base::Result<RunRecord> record = ReadRunRecord(task_id, RunIDOf(entry.name));
    // A record that cannot be read is left out without an error, so one bad file does not hide the
    // Task's other runs.
    if (record.ok()) out.push_back(std::move(record).value());
  }
  return out;
}

base::Result<std::vector<RunRecord>> Store::ListRunRecords(std::string_view raw_task_id) const {
  std::string_view task_id = base::strings::TrimSpace(raw_task_id);
  std::vector<RunRecord> out;
  // With a Task given, a folder error is returned; with a blank id the listing covers all Tasks
  // and skips those whose folder cannot be read.
  if (!task_id.empty()) {
    if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
    base::Error err;
    out = ListRunRecordsForTask(std::string(task_id), &err);
    if (err) return err;
  } else {
    base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(root_);
    if (!entries.ok()) {
      if (base::Is(entries.error(), base::kErrNotExist)) return out;
      return base::Wrap(entries.error(), "tasks: list tasks for runs");
    }
    for (const auto& entry : *entries) {
      if (!entry.is_dir || !ValidTaskID(entry.name)) continue;
      base::Error err;
      std::vector<RunRecord> records = ListRunRecordsForTask(entry.name, &err);
      if (err) continue;
      for (RunRecord& r : records) out.push_back(std::move(r));
    }
  }
  std::sort(out.begin(), out.end(), [](const RunRecord& a, const RunRecord& b) {
    int64_t ta = SortTime(a), tb = SortTime(b);
    if (ta != tb) return ta > tb;
    // Equal times are settled by the larger id first, which keeps the order the same from call to
    // call.
    return a.id > b.id;
  });
  return out;
}

base::Result<Store::RunsSummary> Store::ScanRuns(std::string_view task_id) const {
  RunsSummary out;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(RunsDir(task_id));
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return out;
    return base::Wrap(entries.error(), "tasks: list runs");
  }
  for (const auto& entry : *entries) {
    if (entry.is_dir || !IsJSONFile(entry.name)) continue;
    base::Result<RunRecord> read = hooks_.read_run_file(RunsDir(task_id) + "/" + entry.name);
    if (!read.ok()) {
      out.problems.push_back(fmt::format("run record {} unreadable: {}", entry.name, read.error()));
      continue;
    }
    RunRecord& r = *read;
    // The file name stands in for a missing id before the comparison below, which needs a real id
    // to choose the smallest.
    if (r.id.empty()) r.id = RunIDOf(entry.name);
    if (!r.task_id.empty() && r.task_id != task_id) {
      out.problems.push_back(fmt::format("run record {} belongs to task {}", entry.name, r.task_id));
      continue;
    }
    // Folder order is not fixed, so the smallest id is chosen: with r7 queued and r3 running, r3
    // is reported whichever is read first.
    if (IsActiveRunStatus(r.status) && (!out.active_run || r.id < out.active_run->id)) {
      out.active_run = ActiveRun{r.id, r.status};
    }
  }
  return out;
}

base::Result<std::optional<ActiveRun>> Store::ActiveRunFor(std::string_view task_id) const {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  RunsSummary summary = TRY(ScanRuns(task_id));
  return summary.active_run;
}

base::Error Store::RequireNoActiveRun(std::string_view task_id) const {
  RunsSummary summary = TRY(ScanRuns(task_id));
  if (summary.active_run) {
    // The detail names the run and its state, such as "r3 is running", while the error itself
    // stays kErrTaskHasActiveRun for callers that test for it.
    return WithDetail(kErrTaskHasActiveRun,
                      fmt::format("{} is {}", summary.active_run->id, summary.active_run->status));
  }
  return {};
}

base::Result<std::vector<AgentActiveRun>> Store::ActiveRunsForAgent(std::string_view raw_agent_id) const {
  std::string_view agent_id = base::strings::TrimSpace(raw_agent_id);
  if (agent_id.empty()) return base::Error::New("tasks: empty agent id");
  std::vector<RunRecord> records = TRY(ListRunRecords(""));
  std::vector<AgentActiveRun> out;
  for (const RunRecord& r : records) {
    if (r.agent_id == agent_id && IsActiveRunStatus(r.status)) {
      out.push_back(AgentActiveRun{r.task_id, r.task_name, r.id, r.status});
    }
  }
  // Replaces the newest-first order of the listing with Task id and then run id, so the result
  // does not shift as runs change their times.
  std::sort(out.begin(), out.end(), [](const AgentActiveRun& a, const AgentActiveRun& b) {
    if (a.task_id != b.task_id) return a.task_id < b.task_id;
    return a.run_id < b.run_id;
  });
  return out;
}

}  // namespace domain::tasks
