// Append, completion, Cancel, Acknowledge and the recovery of an interrupted upload.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/inputsources/internal.h"
#include "domain/inputsources/owner.h"

namespace domain::inputsources {

using internal::FsFailure;

namespace internal {

// Moves a file to a name that must not exist yet and returns 0 or the errno. When the rename is
// unsupported it makes a hard link and then removes the old name. `link_failed` tells the caller
// which of the two steps the errno belongs to, so that the error text can name it.
int RenameOrLinkNoReplace(const RenameNoReplace& rename, int from_dir, const std::string& from, int to_dir,
                          const std::string& to, bool* link_failed) {
  *link_failed = false;
  int e = rename(from_dir, from.c_str(), to_dir, to.c_str());
  // Only these three codes lead to the link. Others, EEXIST above all, go back to the caller,
  // which answers a taken name by trying the next one.
  if (e != EINVAL && e != EOPNOTSUPP && e != ENOSYS) return e;
  // The file system cannot rename without replacing: a hard link never replaces either.
  int r;
  do {
    r = ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *link_failed = true;
    return errno;
  }
  // The target already holds the complete file here, so a leftover staging name is logged and the
  // move still counts as done.
  if (::unlinkat(from_dir, from.c_str(), 0) != 0)
    base::log::Printf("input sources: remove finalized upload staging link: {}", base::Errno("unlink", from, errno));
  return 0;
}

}  // namespace internal

namespace {

base::Error CheckItemRequest(const std::string& owner_id, const std::string& item_id) {
  if (internal::IsBlank(owner_id)) return Fail(code::kInvalidRequest, "upload owner is required");
  if (item_id.empty()) return Fail(code::kInvalidRequest, "upload identifier is required");
  return {};
}

// One answer for an unknown item and for another caller's item, so the reply does not tell which
// it was.
base::Error Unavailable() { return Fail(code::kUnknownUpload, "upload is not available"); }

std::string StagingPath(const internal::UploadSession& s) {
  return s.dirs->uploads_path + "/.staging/" + s.staging_name;
}

// Removes the file of an unfinished item: the one in "uploads" once it was moved there, else
// the staging file. A file already gone counts as removed.
base::Error RemoveUnfinishedFile(const internal::UploadSession& s) {
  // An unfinished item can already have its final name: the move succeeded, but resolving the
  // moved file failed, so the state never became ready.
  bool moved = !s.finalized_name.empty();
  int dir = moved ? s.dirs->uploads : s.dirs->staging;
  const std::string& name = moved ? s.finalized_name : s.staging_name;
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
    return base::Errno("remove", moved ? s.dirs->uploads_path + "/" + name : StagingPath(s), errno);
  internal::LiveStaging::Get().Remove(s.dirs->live_root, s.item.item_id);
  return {};
}

}  // namespace

// Checks the complete staging file, syncs it, moves it into "uploads" and marks the item ready. It
// can be repeated after a failure: until `finalized_name` is set the whole sequence runs again,
// afterwards only the resolving does. The item's state changes last, so a ready item always has
// its source.
base::Error Owner::FinalizeLocked(internal::UploadSession& s) {
  if (s.finalized_name.empty()) {
    std::string path = StagingPath(s);
    int fd = ::openat(s.dirs->staging, s.staging_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FsFailure("inspect completed upload", base::Errno("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      base::Error err = base::Errno("stat", path, S_ISREG(st.st_mode) ? errno : EINVAL);
      ::close(fd);
      return FsFailure("inspect completed upload", err);
    }
    // The size is compared before the fingerprint, so a file of the wrong length is refused
    // without reading its content.
    if (st.st_size != s.item.declared_size) {
      ::close(fd);
      return Fail(code::kIdentityMismatch, "uploaded file size does not match the admitted file");
    }
    base::Result<std::string> fingerprint = internal::FingerprintFD(fd, s.item.declared_size);
    ::close(fd);
    if (!fingerprint.ok()) return FsFailure("verify completed upload", fingerprint.error());
    if (*fingerprint != s.fingerprint)
      return Fail(code::kIdentityMismatch, "uploaded file content does not match the admitted file");
    fd = ::openat(s.dirs->staging, s.staging_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return FsFailure("open completed upload", base::Errno("open", path, errno));
    // The data is synced before the move, so a file does not appear under its final name while its
    // content is still waiting to be written out.
    int sync_err = ::fsync(fd) == 0 ? 0 : errno;
    int close_err = ::close(fd) == 0 ? 0 : errno;
    if (sync_err != 0) {
      std::string msg = fmt::format("sync completed upload: {}", base::Errno("sync", path, sync_err));
      if (close_err != 0) msg += fmt::format("; close completed upload: {}", base::Errno("close", path, close_err));
      return Fail(code::kFilesystemUnavailable, msg);
    }
    if (close_err != 0) return FsFailure("close completed upload", base::Errno("close", path, close_err));
    // Tries the names for index 0, 1, 2 and so on until one is free. The move itself detects a
    // taken name, so no other process can slip a file in between a check and the move.
    for (int index = 0;; ++index) {
      std::string target = CollisionSafeName(s.name, index);
      bool link_failed = false;
      int e = internal::RenameOrLinkNoReplace(rename_, s.dirs->staging, s.staging_name, s.dirs->uploads, target,
                                              &link_failed);
      if (e == 0) {
        s.finalized_name = target;
        break;
      }
      if (e == EEXIST) continue;
      std::string to = s.dirs->uploads_path + "/" + target;
      base::Error cause = link_failed ? base::Errno("link", path + " " + to, e) : base::Errno("rename", path, e);
      return FsFailure("finalize upload", cause);
    }
    // The staging file is gone after the move, so its entry among the live staging files goes too.
    internal::LiveStaging::Get().Remove(s.dirs->live_root, s.item.item_id);
  }
  base::Result<std::vector<Source>> resolved = ResolveSources({s.dirs->uploads_path + "/" + s.finalized_name});
  if (!resolved.ok()) return FsFailure("resolve completed upload", resolved.error());
  s.item.source = (*resolved)[0];
  s.item.state = std::string(kStateReady);
  return {};
}

// Chunks must arrive in order, each starting at the acknowledged offset. The lock is held through
// the write and the finalizing, so two calls cannot write the same item at once. The checks come
// before the file is opened, and a refused chunk leaves the offset as it was.
base::Result<UploadItem> Owner::Append(const AppendRequest& req) {
  TRY(CheckItemRequest(req.owner_id, req.item_id));
  base::MutexLock lock(mu_);
  ExpireIdleBatchesLocked();
  auto it = uploads_.find(req.item_id);
  if (it == uploads_.end() || it->second->owner_id != req.owner_id) return Unavailable();
  internal::UploadSession& s = *it->second;
  // Expiry has already run, so a batch idle too long cannot be revived here. The touch precedes
  // the checks, so even a refused chunk keeps the batch alive.
  TouchLocked(s);
  UploadItem& item = s.item;
  if (item.state == kStateReady) return Fail(code::kInvalidRequest, "upload is already ready");
  if (req.offset != item.acknowledged_offset)
    return Fail(code::kOffsetMismatch, fmt::format("expected upload offset {}", item.acknowledged_offset));
  if (req.bytes.empty()) return Fail(code::kInvalidRequest, "upload chunk is empty");
  if (req.bytes.size() > static_cast<size_t>(item.max_chunk_bytes))
    return Fail(code::kChunkTooLarge, fmt::format("upload chunk exceeds {} bytes", item.max_chunk_bytes));
  // Compares with the remaining bytes: with 10 declared and 8 acknowledged, 3 more are refused
  // because 3 > 2.
  if (static_cast<int64_t>(req.bytes.size()) > item.declared_size - item.acknowledged_offset)
    return Fail(code::kSizeExceeded, "upload chunk exceeds the declared file size");
  std::string path = StagingPath(s);
  int fd = ::openat(s.dirs->staging, s.staging_name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FsFailure("open upload staging file", base::Errno("open", path, errno));
  size_t written = 0;
  int write_err = 0;
  while (written < req.bytes.size()) {
    ssize_t n = ::pwrite(fd, req.bytes.data() + written, req.bytes.size() - written,
                         static_cast<off_t>(req.offset + static_cast<int64_t>(written)));
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = errno;
      break;
    }
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  int close_err = ::close(fd) == 0 ? 0 : errno;
  // Counts what reached the file even when the write then failed. If 20 of 50 bytes at offset 100
  // were written, the offset becomes 120 and the caller must continue from there; repeating 100
  // gives an offset mismatch.
  item.acknowledged_offset += static_cast<int64_t>(written);
  if (write_err != 0) return FsFailure("write upload chunk", base::Errno("write", path, write_err));
  if (written < req.bytes.size()) return FsFailure("write upload chunk", base::kErrShortWrite);
  if (close_err != 0) return FsFailure("close upload staging file", base::Errno("close", path, close_err));
  // If finalizing fails, the offset stays at the declared size and no further chunk fits. Recover
  // is then the way to try the finalizing again.
  if (item.acknowledged_offset == item.declared_size) TRY(FinalizeLocked(s));
  return item;
}

base::Error Owner::Cancel(const CancelRequest& req) {
  TRY(CheckItemRequest(req.owner_id, req.item_id));
  base::MutexLock lock(mu_);
  ExpireIdleBatchesLocked();
  auto it = uploads_.find(req.item_id);
  if (it == uploads_.end() || it->second->owner_id != req.owner_id) return Unavailable();
  internal::UploadSession& s = *it->second;
  if (s.item.state == kStateReady) return Fail(code::kCanceled, "a ready Input source cannot be canceled");
  // The inventory entry goes only after its file is gone, so a failed removal leaves the item in
  // place and Cancel can be repeated.
  if (base::Error err = RemoveUnfinishedFile(s)) return FsFailure("remove incomplete upload", err);
  RemoveInventoryItemLocked(req.item_id);
  return {};
}

base::Error Owner::Acknowledge(const AcknowledgeRequest& req) {
  TRY(CheckItemRequest(req.owner_id, req.item_id));
  base::MutexLock lock(mu_);
  ExpireIdleBatchesLocked();
  auto it = uploads_.find(req.item_id);
  // An unknown item counts as success, so an Acknowledge repeated after a lost reply does not
  // fail.
  if (it == uploads_.end() || it->second->owner_id != req.owner_id) return {};
  if (it->second->item.state != kStateReady)
    return Fail(code::kInvalidRequest, "upload is not ready for acknowledgement");
  RemoveInventoryItemLocked(req.item_id);
  return {};
}

// Drops the item from the inventory and, with the last item, its batch and the batch's place in
// the order. Files are left alone: Cancel removes them first, and Acknowledge keeps them.
void Owner::RemoveInventoryItemLocked(const std::string& item_id) {
  auto it = uploads_.find(item_id);
  if (it == uploads_.end()) return;
  // This copy keeps the session alive after the erase, as its batch key is still needed below.
  std::shared_ptr<internal::UploadSession> s = it->second;
  uploads_.erase(it);
  auto b = batches_.find(s->batch);
  if (b == batches_.end()) return;
  std::erase(b->second->items, s);
  if (!b->second->items.empty()) return;
  batches_.erase(b);
  std::erase(batch_order_, s->batch);
}

void Owner::TouchLocked(const internal::UploadSession& s) {
  if (auto b = batches_.find(s.batch); b != batches_.end()) b->second->last_used = clock_->SteadyNow();
}

// Measured on the steady clock, so setting the system time does not expire a batch. A batch idle
// for exactly the limit already counts as idle.
bool Owner::IdleLocked(const internal::BatchSession& b) const {
  return clock_->SteadyNow() - b.last_used >= kUploadBatchIdle;
}

void Owner::ExpireIdleBatchesLocked() {
  // Walks the order list rather than the map, so batches can be erased on the way. A key whose
  // batch is already gone is dropped as well.
  for (auto key = batch_order_.begin(); key != batch_order_.end();) {
    auto b = batches_.find(*key);
    if (b != batches_.end() && !IdleLocked(*b->second)) {
      ++key;
      continue;
    }
    if (b != batches_.end()) {
      for (const auto& s : b->second->items) {
        // A ready item's file is the Agent's already; only an unfinished one goes.
        if (s->item.state != kStateReady) {
          // A file that cannot be removed is only logged, so one failure does not stop the other
          // batches from expiring.
          if (base::Error err = RemoveUnfinishedFile(*s))
            base::log::Printf("input sources: remove abandoned upload: {}", err);
        }
        uploads_.erase(s->item.item_id);
      }
      batches_.erase(b);
    }
    key = batch_order_.erase(key);
  }
}

// Takes up an upload again when the caller reselects the same file. The manifest is prepared
// before the lock is taken, so other calls need not wait for it. The returned batch holds only the
// recovered item, whose acknowledged offset tells the caller where to continue.
base::Result<Batch> Owner::Recover(const BeginRequest& req) {
  if (req.files.size() != 1) return Fail(code::kInvalidRequest, "recovery requires exactly one reselected file");
  internal::PreparedManifest p = TRY(internal::PrepareManifest(req.files[0]));
  base::MutexLock lock(mu_);
  ExpireIdleBatchesLocked();
  auto it = uploads_.find(req.recovery_item_id);
  if (it == uploads_.end() || it->second->agent_id != req.agent_id || it->second->owner_id != req.owner_id)
    return Unavailable();
  internal::UploadSession& s = *it->second;
  TouchLocked(s);
  // Name, size, modification time and fingerprint must all match; otherwise chunks of a different
  // file could be joined to the bytes already stored.
  if (p.item.name != s.name || p.item.size != s.item.declared_size || p.item.last_modified_ms != s.last_modified_ms ||
      p.fingerprint != s.fingerprint)
    return Fail(code::kIdentityMismatch, "reselected file does not match the original upload");
  // All bytes are present but an earlier finalizing failed, so it is tried again here without any
  // new chunk. A ready item skips this and is returned as it is.
  if (s.item.state != kStateReady && s.item.acknowledged_offset == s.item.declared_size) TRY(FinalizeLocked(s));
  auto b = batches_.find(s.batch);
  if (b == batches_.end()) return Unavailable();
  return Batch{s.batch.second, b->second->target_id, b->second->agent_id, {s.item}};
}

}  // namespace domain::inputsources
