/*
 * Finds the day files that cover a span of local time and merges two such files into one. Names
 * come from local calendar dates, so the same timestamp can belong to another file under another
 * time zone. The merge spreads records over one small file per key in a work folder, joins those
 * into a new file and renames it over the target. Its steps depend on that order: the source is
 * scanned before the target, and the rename comes last.
 */
#include "platform/activityfiles/activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/digest/digest.h"

namespace platform::activityfiles {
namespace {

// Zero padding makes text order equal date order, which ActivityDayPaths uses to find its end.
std::string DayName(const struct tm& tm) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d.jsonl", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

struct tm LocalDate(int64_t unix_ms) {
  int64_t secs = unix_ms / 1000;
  // Division rounds toward zero, so times before 1970 need rounding down: -1 ms gives 0 with
  // remainder -1 and becomes second -1, the day before in UTC.
  if (unix_ms % 1000 < 0) --secs;
  time_t t = static_cast<time_t>(secs);
  ::tzset();
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return tm;
}

using RawRecord = ActivityRecord<base::json::RawMessage>;

base::Error WriteWhole(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno("write", path, errno);
    data.remove_prefix(n);
  }
  return {};
}

base::Error CloseFd(int fd, const std::string& path) {
  // EINTR counts as closed; a second close could hit a descriptor that has since been reused.
  if (::close(fd) != 0 && errno != EINTR) return base::Errno("close", path, errno);
  return {};
}

// Writes one record file, replacing an earlier one of the same key.
base::Error WriteRecordFile(const std::string& path, std::string_view line) {
  // O_TRUNC is what lets a later record of the same key replace the earlier one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errno("open", path, errno);
  base::Error err = WriteWhole(fd, line, path);
  return base::Join(err, CloseFd(fd, path));
}

// Appends the bytes of `path` to `out_fd`; copy and close errors are joined.
base::Error CopyInto(int out_fd, const std::string& out_path, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path, errno);
  base::Error err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errno("read", path, errno);
      break;
    }
    if (n == 0) break;
    if ((err = WriteWhole(out_fd, std::string_view(buf, n), out_path))) break;
  }
  return base::Join(err, CloseFd(fd, path));
}

// Removes the work folder on every way out.
struct WorkFolder {
  std::string path;
  ~WorkFolder() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code form does not throw, as a destructor must not; a failed removal goes
    // unreported.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

base::Result<std::string> ActivityDir(const paths::ProfileRoot& root, std::string_view agent_id) {
  if (root.empty()) {
    std::string dir = TRY(paths::AgentDir(agent_id));
    return paths::Join({dir, "activity"});
  }
  return root.AgentFile(agent_id, "activity");
}

std::string ActivityDayPath(const std::string& folder, int64_t unix_ms) {
  return paths::Join({folder, DayName(LocalDate(unix_ms))});
}

namespace internal {

std::vector<std::string> ActivityDayPaths(const std::string& folder, int64_t start_ms, int64_t end_ms) {
  std::vector<std::string> out;
  if (start_ms > end_ms) return out;
  struct tm day = LocalDate(start_ms);
  const std::string last = DayName(LocalDate(end_ms));
  // Step by calendar date at noon, which no zone change skips.
  day.tm_hour = 12;
  day.tm_min = day.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving applies on that date.
  day.tm_isdst = -1;
  for (;;) {
    // mktime turns an overflowing day into a real date: from January 31 the step gives day 32,
    // which becomes February 1.
    struct tm norm = day;
    ::mktime(&norm);
    std::string name = DayName(norm);
    out.push_back(paths::Join({folder, name}));
    if (name >= last) break;
    day = norm;
    day.tm_mday += 1;
    day.tm_hour = 12;
    day.tm_isdst = -1;
  }
  return out;
}

// Must match the task form of ActivityRecord::Key, or lookups find nothing.
std::string TaskRunKey(std::string_view task_id, std::string_view run_id) {
  if (task_id.empty() || run_id.empty()) return {};
  return "task:" + std::string(task_id) + "/" + std::string(run_id);
}

}  // namespace internal

base::Error MergeActivityDay(const std::string& target, const std::string& source) {
  std::string dir = paths::Join({target, ".."});
  TRY(filestore::MkdirAll(dir, 0755));
  // The work folder sits beside the target so that the final rename stays within one file system.
  std::string pattern = paths::Join({dir, ".activity-merge-XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return base::Errno("mkdtemp", pattern, errno);
  // mkdtemp has filled in the X's in place, so `pattern` now names the real folder.
  WorkFolder work{pattern};
  std::string records = paths::Join({work.path, "records"});
  if (::mkdir(records.c_str(), 0700) != 0) return base::Errno("mkdir", records, errno);

  // The target is read last, so its record wins over a source record of the same key.
  for (const std::string* file : {&source, &target}) {
    TRY(filestore::ScanJSONL<RawRecord>(*file, kActivityLineLimit, [&](RawRecord record) -> base::Error {
      std::string key = record.Key();
      // Records without a key are dropped from the merged file.
      if (key.empty()) return {};
      std::string line = TRY(base::json::Marshal(record));
      line += '\n';
      // The hash gives a file name of fixed length without the slash that a task key contains.
      // Flow rows pass through as raw JSON.
      return WriteRecordFile(paths::Join({records, platform::digest::Sha256Hex(key)}), line);
    }));
  }

  std::string merged = paths::Join({work.path, "merged.jsonl"});
  int fd = ::open(merged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errno("open", merged, errno);
  // Closes the file on error paths and keeps both errors.
  auto fail = [&](base::Error err) { return base::Join(err, CloseFd(fd, merged)); };
  base::Result<std::vector<filestore::DirEntry>> entries = filestore::ReadDir(records);
  if (!entries.ok()) return fail(entries.error());
  for (const filestore::DirEntry& e : *entries) {
    if (base::Error err = CopyInto(fd, merged, paths::Join({records, e.name}))) return fail(err);
  }
  // Synced and closed first, so the target's name is never given to data that failed to reach the
  // disk.
  if (::fsync(fd) != 0) return fail(base::Errno("sync", merged, errno));
  TRY(CloseFd(fd, merged));
  if (::rename(merged.c_str(), target.c_str()) != 0) return base::Errno("rename", merged + " " + target, errno);
  return {};
}

}  // namespace platform::activityfiles
