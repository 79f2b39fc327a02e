/*
 * Opens, reads, repairs and closes one agent's searchable SQLite index over the text files in its
 * folder. The text files are the source: when the index proves damaged it is set aside and a new
 * one is filled from them. Reads hold db_mu_ shared and report the generation they saw, so that of
 * several readers meeting the same damage one rebuilds and the rest just read again. Writers hold
 * write_mu_, and a rebuild or close takes db_mu_ exclusively on top of it, in that order. OpenAt
 * mends an unfinished transcript append before it opens the index.
 */
#include "domain/memory/public/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "domain/memory/db.h"
#include "domain/memory/index.h"
#include "domain/memory/store_internal.h"
#include "domain/memory/text.h"
#include "platform/filestore/filestore.h"

namespace domain::memory {

namespace internal {

base::Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Errno("open", path, errno);
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return base::Errno("readdirent", path, err);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems give no type. lstat does not follow links, so a link to a folder counts as
    // no folder here too, and so does an entry whose lookup fails.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((path + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> ReadOptional(const std::string& path) {
  base::Result<std::string> content = platform::filestore::ReadWholeFile(path);
  if (content.ok()) return content;
  // A caller cannot tell a missing file from an empty one; any other failure, such as a folder in
  // the file's place, is still an error.
  if (base::Is(content.error(), base::kErrNotExist)) return std::string();
  return base::Wrapf(content.error(), "memory: read {}: {}", path, content.error());
}

}  // namespace internal

std::string TranscriptRel(int64_t ts) { return "memory/" + UTCDate(ts) + ".md"; }

base::Error AppendToFile(const std::string& path, std::string_view text) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (base::Error err = platform::filestore::MkdirAll(dir, 0755)) return base::Wrap(err, "memory: mkdir for append");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Wrap(base::Errno("open", path, errno), "memory: open append");
  // One write of the whole entry, so concurrent readers see it whole or not at all.
  size_t done = 0;
  // write may take only part of the text or be interrupted by a signal, so the loop goes on from
  // `done`. Empty text skips it, but the file is still created and synced.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::Errno("write", path, errno);
      ::close(fd);
      return base::Wrap(err, "memory: write append");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    base::Error err = base::Errno("sync", path, errno);
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return base::Errno("close", path, errno);
  return {};
}

Store::Store(std::string agent_id, std::string root_dir, std::string db_path, platform::paths::ProfileRoot files,
             std::unique_ptr<Index> index, base::Clock& clock)
    : agent_id_(std::move(agent_id)),
      root_dir_(std::move(root_dir)),
      db_path_(std::move(db_path)),
      files_(std::move(files)),
      clock_(clock),
      index_(std::move(index)) {}

base::Result<std::unique_ptr<Store>> Store::OpenAt(const platform::paths::ProfileRoot& files, std::string_view agent_id,
                                                   OpenOptions options) {
  // Both id checks, this one and the one in AgentDir, come before the first mkdir, so a refused id
  // leaves nothing on disk.
  if (agent_id.empty()) return base::Error::New("memory: empty agentID");
  std::string dir = TRY(files.AgentDir(agent_id));
  if (base::Error err = platform::filestore::MkdirAll(dir, 0755)) return base::Wrap(err, "memory: create agent dir");
  if (base::Error err = platform::filestore::MkdirAll(dir + "/memory", 0755)) {
    return base::Wrap(err, "memory: create memory dir");
  }
  std::string signals = TRY(files.AgentFile(agent_id, "signals"));
  if (base::Error err = platform::filestore::MkdirAll(signals, 0755)) {
    return base::Wrap(err, "memory: create signals dir");
  }
  // A transcript append the last process did not finish is cut off before anything reads.
  internal::MendTornTranscriptAppend(dir);
  std::string db_path = TRY(files.AgentFile(agent_id, ".index.sqlite"));
  // This may hand back a fresh index in place of a damaged one. OpenAt runs no Reindex itself; the
  // rows come with the caller's next one.
  std::unique_ptr<Index> index = TRY(OpenOrReplaceIndex(agent_id, db_path));
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  return std::unique_ptr<Store>(
      new Store(std::string(agent_id), std::move(dir), std::move(db_path), files, std::move(index), clock));
}

Store::~Store() { (void)Close(); }

base::Error Store::Close() {
  // write_mu_ goes before db_mu_, as in RebuildLocked; the reverse order could deadlock. The
  // exclusive lock also waits until running reads have given back their connections.
  base::MutexLock wlock(write_mu_);
  base::WriterLock lock(db_mu_);
  closed_ = true;
  // A second Close, or one after a failed rebuild, finds no index and succeeds.
  if (!index_) return {};
  base::Error err = index_->Close(true);
  index_.reset();
  return err;
}

std::string Store::AbsPath(std::string_view index_path) const { return platform::paths::Join({root_dir_, index_path}); }

// Paths come back relative to the agent's folder and in name order, as in "memory/2025-01-02.md"
// for "memory". A missing folder gives an empty list.
base::Result<std::vector<std::string>> Store::SubdirGlob(std::string_view index_dir) const {
  base::Result<std::vector<internal::DirEntry>> entries = internal::ListDir(AbsPath(index_dir));
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return std::vector<std::string>();
    return entries.error();
  }
  std::vector<std::string> out;
  for (const internal::DirEntry& e : *entries) {
    // The length test must come first: for a name of two characters, size() - 3 would wrap around
    // and substr would throw.
    if (e.is_dir || e.name.size() < 3 || e.name.substr(e.name.size() - 3) != ".md") continue;
    out.push_back(platform::paths::Join({index_dir, e.name}));
  }
  return out;
}

base::Result<std::string> Store::LoadMemoryMD() const {
  return internal::ReadOptional(TRY(files_.AgentFile(agent_id_, "MEMORY.md")));
}

base::Result<std::string> Store::LoadUserMD() const {
  return internal::ReadOptional(TRY(files_.AgentFile(agent_id_, "USER.md")));
}

base::Result<std::string> Store::LoadGlobalUserMD() const {
  return internal::ReadOptional(platform::paths::Join({files_.Root(), "USER.md"}));
}

std::string Store::SignalsDir() const { return AbsPath("signals"); }

// --- The guarded read path, repair and rebuild ---

Store::ReadOutcome Store::ReadOnce(const std::function<base::Error(sql::Conn&)>& fn) {
  // Held while `fn` runs, so no rebuild can swap the index under it, and the generation returned
  // belongs to the index that gave the error. `fn` must therefore not start a rebuild itself.
  base::ReaderLock lock(db_mu_);
  if (closed_) return {generation_, kErrStoreClosed};
  if (!index_) return {generation_, kErrIndexMissing};
  base::Result<Index::Lease> lease = index_->Reader();
  if (!lease.ok()) return {generation_, lease.error()};
  base::Error err = fn(lease->conn());
  return {generation_, std::move(err)};
}

// `fn` can run twice, so it must start its output afresh each time. The shared lock is released
// between the runs, since Repair needs it exclusively.
base::Error Store::Read(const std::function<base::Error(sql::Conn&)>& fn) {
  ReadOutcome first = ReadOnce(fn);
  if (!IsDamagedIndex(first.err)) return first.err;
  TRY(Repair(first.generation, first.err));
  return ReadOnce(fn).err;
}

base::Error Store::Repair(int64_t seen, base::Error cause) {
  base::MutexLock lock(write_mu_);
  // Two readers fail at generation 0; the first rebuild makes it 1, and the second finds 1 != 0
  // and leaves the new index alone.
  if (GenerationLocked() != seen) return {};  // another caller already replaced the index
  return RebuildLocked(std::move(cause));
}

int64_t Store::GenerationLocked() NO_THREAD_SAFETY_ANALYSIS {
  // generation_ changes only with write_mu_ held as well.
  return generation_;
}

int64_t Store::Generation() {
  base::ReaderLock lock(db_mu_);
  return generation_;
}

base::Result<sql::Conn*> Store::WriterLocked() NO_THREAD_SAFETY_ANALYSIS {
  // index_ and closed_ change only with write_mu_ held as well.
  if (closed_) return kErrStoreClosed;
  if (!index_) return kErrIndexMissing;
  return &index_->Writer();
}

// For steps that can be repeated: after a rebuild the step runs once more, and damage met then is
// returned.
base::Error Store::RetryLocked(const std::function<base::Error()>& step) {
  base::Error err = step();
  if (!IsDamagedIndex(err)) return err;
  TRY(RebuildLocked(err));
  return step();
}

base::Error Store::IndexAppendedLocked(const std::function<base::Error()>& step) {
  base::Error err = step();
  // The rebuild indexes every file, the one just appended to included.
  if (IsDamagedIndex(err)) return RebuildLocked(err);
  return err;
}

base::Error Store::CheckIntegrityLocked() {
  sql::Conn* conn = TRY(WriterLocked());
  return QuickCheck(*conn);
}

// The check decides: damage leads to a full rebuild, another error is returned, and a healthy
// index only gets a normal pass over the files.
base::Error Store::Rebuild() {
  base::MutexLock lock(write_mu_);
  base::Error err = CheckIntegrityLocked();
  if (IsDamagedIndex(err)) return RebuildLocked(err);
  if (err) return err;
  return RetryLocked([&]() NO_THREAD_SAFETY_ANALYSIS { return ReindexLocked(); });
}

// The caller holds write_mu_ but not db_mu_, which is taken here.
base::Error Store::RebuildLocked(base::Error cause) {
  base::WriterLock lock(db_mu_);
  if (closed_) return kErrStoreClosed;
  base::log::Printf("memory: rebuilding damaged index for Agent {}: {}", agent_id_, cause);
  // Null when an earlier rebuild failed after dropping the old index.
  if (index_) {
    if (base::Error err = index_->Close(false)) {
      base::log::Printf("memory: close damaged index for Agent {}: {}", agent_id_, err);
    }
    index_.reset();
  }
  // Until a new index is installed every index operation meets kErrIndexMissing, which is
  // damage: the next read, write or rebuild tries all of this again.
  TRY(SetAsideDamagedIndex(db_path_));
  base::Result<std::unique_ptr<Index>> fresh = Index::Open(db_path_);
  if (!fresh.ok()) return base::Wrap(fresh.error(), "memory: replace damaged index");
  index_ = std::move(*fresh);
  // Raised only once a new index is in place; after a failed attempt the number stays, so a
  // waiting Repair tries again instead of believing the work done.
  ++generation_;
  // No reader runs until this returns (the index lock is held), so the new file may lack its
  // deferred indexes while it fills; the pass makes them again at its end.
  TRY(DropDeferredIndexes(index_->Writer()));
  // Called directly: RetryLocked could enter RebuildLocked again, which would wait for the db_mu_
  // already held here.
  if (base::Error err = ReindexLocked()) return base::Wrap(err, "memory: rebuild index");
  base::log::Printf("memory: rebuilt index for Agent {}", agent_id_);
  return {};
}

// --- Indexing ---

base::Result<IndexFileResult> Store::IndexFile(std::string_view index_path) {
  base::MutexLock lock(write_mu_);
  IndexFileResult result;
  TRY(RetryLocked([&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
    // Assigned whole on each run, so nothing of a failed first try remains after a rebuild.
    result = TRY(IndexFileLocked(index_path));
    return {};
  }));
  return result;
}

base::Error Store::Reindex() {
  base::MutexLock lock(write_mu_);
  return RetryLocked([&]() NO_THREAD_SAFETY_ANALYSIS { return ReindexLocked(); });
}

}  // namespace domain::memory
