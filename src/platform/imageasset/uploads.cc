/*
 * Collects a picture in chunks and turns the complete bytes into a Prepared one. Begin opens a
 * session, Append extends it at the acknowledged offset, and the chunk that reaches the declared
 * size triggers PrepareBytes. Take or TakeToken then moves the result out and ends the session,
 * while Cancel drops it early. The sessions are shared under `mu_`, and idle ones are swept by the
 * next call rather than by a timer.
 */
#include "platform/imageasset/uploads.h"

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "base/random.h"

namespace platform::imageasset {
namespace {

// A random (version 4) UUID in its canonical 36-character form.
std::string NewUploadID() { return base::RandomUUID(); }

}  // namespace

UploadManager::UploadManager(base::Clock& clock) : clock_(clock) {}

UploadState UploadManager::StateOf(const std::string& id, const Session& session) {
  return UploadState{id, session.acknowledged, kMaxChunkBytes, session.prepared.has_value()};
}

// The caller must hold `mu_`. Erased sessions take their chunks or finished picture with them, so
// iterators and references into `sessions_` must be obtained after this call.
void UploadManager::PruneExpiredLocked() {
  base::SystemTime now = clock_.Now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_activity >= kUploadIdleExpiry) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<UploadState> UploadManager::Begin(std::string_view caller, int64_t size) {
  if (caller.empty() || size < 1 || size > static_cast<int64_t>(kMaxInputBytes)) {
    return base::Wrapf(kErrInvalidImage, "{}: image must be between 1 byte and {} MiB", kErrInvalidImage.text(),
                       kMaxInputBytes >> 20);
  }
  base::MutexLock lock(mu_);
  // Expired sessions go first so that they don't count against the two limits below.
  PruneExpiredLocked();
  size_t mine = 0;
  for (const auto& [id, session] : sessions_) mine += session.caller_id == caller ? 1 : 0;
  if (sessions_.size() >= kMaxUploadSessions || mine >= kMaxUploadsPerCaller) return kErrTooManyUploads;
  std::string id = NewUploadID();
  Session& session = sessions_[id];
  session.caller_id = std::string(caller);
  session.size = size;
  session.last_activity = clock_.Now();
  return StateOf(id, session);
}

base::Result<UploadState> UploadManager::Append(std::string_view caller, std::string_view id, int64_t offset,
                                                std::string_view chunk) {
  base::MutexLock lock(mu_);
  PruneExpiredLocked();
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.caller_id != caller) return kErrUploadNotFound;
  Session& session = it->second;
  // A finished session answers a repeated append with its ready state, before the offset is
  // checked. A client that lost the reply to its last chunk can thus send it again.
  if (session.prepared) return StateOf(it->first, session);
  // Chunks must arrive in order without gaps: after 100 acknowledged bytes only offset 100 is
  // accepted, and a mismatch leaves the session as it was.
  if (offset != session.acknowledged) return kErrUploadOffsetMismatch;
  if (chunk.empty() || chunk.size() > static_cast<size_t>(kMaxChunkBytes) ||
      session.acknowledged + static_cast<int64_t>(chunk.size()) > session.size) {
    return base::Wrapf(kErrInvalidImage, "{}: invalid image upload chunk", kErrInvalidImage.text());
  }
  int64_t buffered = 0;
  // Sums the raw bytes held for all callers. Prepared sessions count as zero because their chunks
  // were released.
  for (const auto& [other_id, other] : sessions_) buffered += other.prepared ? 0 : other.acknowledged;
  if (buffered + static_cast<int64_t>(chunk.size()) > static_cast<int64_t>(kMaxBufferedUploadBytes)) {
    return kErrTooManyUploads;
  }
  // Small chunks share a block, so a session of one-byte chunks holds its bytes, not a string
  // per byte; a block grows as bytes arrive, up to one chunk's size.
  if (session.chunks.empty() || session.chunks.back().size() + chunk.size() > static_cast<size_t>(kMaxChunkBytes)) {
    session.chunks.emplace_back();
  }
  session.chunks.back().append(chunk);
  session.acknowledged += static_cast<int64_t>(chunk.size());
  session.last_activity = clock_.Now();
  if (session.acknowledged == session.size) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(session.size));
    for (std::string& c : session.chunks) {
      bytes += c;
      // Swapping with an empty string frees the block right after it is copied, so the chunks and
      // the joined copy don't both stay in memory in full.
      std::string().swap(c);
    }
    session.chunks.clear();  // the received bytes no longer count
    base::Result<Prepared> prepared = PrepareBytes(bytes);
    if (!prepared.ok()) {
      // Bytes that can't be prepared end the session; the client has to start over with Begin.
      // `session` and `it` are dangling from here on.
      sessions_.erase(it);
      return prepared.error();
    }
    session.prepared = std::move(prepared).release_value();
  }
  return StateOf(it->first, session);
}

// The caller must hold `mu_`; a null `caller` skips the ownership check. An unknown, foreign or
// unfinished upload gives the same error, and an unfinished one stays open.
base::Result<Prepared> UploadManager::TakeLocked(std::string_view id, const std::string* caller) {
  PruneExpiredLocked();
  auto it = sessions_.find(id);
  if (it == sessions_.end() || (caller != nullptr && it->second.caller_id != *caller) || !it->second.prepared) {
    return kErrUploadNotFound;
  }
  // Moved out before the erase destroys it. A picture can be taken once; a second attempt finds no
  // session.
  Prepared picture = std::move(*it->second.prepared);
  sessions_.erase(it);
  return picture;
}

base::Result<Prepared> UploadManager::Take(std::string_view caller, std::string_view id) {
  base::MutexLock lock(mu_);
  std::string owner(caller);
  return TakeLocked(id, &owner);
}

base::Result<Prepared> UploadManager::TakeToken(std::string_view id) {
  base::MutexLock lock(mu_);
  return TakeLocked(id, nullptr);
}

base::Error UploadManager::Cancel(std::string_view caller, std::string_view id) {
  base::MutexLock lock(mu_);
  PruneExpiredLocked();
  auto it = sessions_.find(id);
  // Cancelling an upload that is already gone succeeds, so the call can be repeated.
  if (it == sessions_.end()) return {};
  if (it->second.caller_id != caller) return kErrUploadNotFound;
  sessions_.erase(it);
  return {};
}

}  // namespace platform::imageasset
