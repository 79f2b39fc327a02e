#pragma once
// The browser upload protocol of an input-sources owner: its records, limits and the Failure
// every refusal is. A browser that cannot name host paths uploads a file's bytes into the
// Agent's output folder ("uploads"), where the finished file becomes an input source.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/inputsources/public/source.h"

namespace domain::inputsources {

inline constexpr int kMaxUploadItems = 20;
inline constexpr int64_t kMaxUploadFileBytes = 1073741824;  // 1 GiB
inline constexpr int kMaxUploadChunkBytes = 262144;
inline constexpr int kIdentitySliceBytes = 65536;
// Uploads stop while a disk has this much free or less (decimal, not 5 GiB).
inline constexpr uint64_t kUploadReserveBytes = 5000000000ULL;
// Batches open at once per caller (one browser session) and per Agent, so that selections
// begun and never sent cannot pile up; a batch that no call touched for kUploadBatchIdle is
// dropped with its unfinished files.
inline constexpr int kMaxOpenBatchesPerOwner = 32;
inline constexpr int kMaxOpenBatchesPerAgent = 128;
inline constexpr std::chrono::minutes kUploadBatchIdle{30};
// The longest name a file system holds for one path component.
inline constexpr size_t kMaxUploadNameBytes = 255;

// The codes of Failure.
namespace code {
inline constexpr std::string_view kInvalidRequest = "invalid-request";
inline constexpr std::string_view kTooManyItems = "too-many-items";
inline constexpr std::string_view kFileTooLarge = "file-too-large";
inline constexpr std::string_view kUnsupportedItem = "unsupported-item";
inline constexpr std::string_view kInvalidAgent = "invalid-agent";
inline constexpr std::string_view kAdmissionConflict = "admission-conflict";
inline constexpr std::string_view kUploadsUnavailable = "uploads-unavailable";
inline constexpr std::string_view kInsufficientSpace = "insufficient-space";
inline constexpr std::string_view kFilesystemUnavailable = "filesystem-unavailable";
inline constexpr std::string_view kUnknownUpload = "unknown-upload";
inline constexpr std::string_view kOffsetMismatch = "offset-mismatch";
inline constexpr std::string_view kChunkTooLarge = "chunk-too-large";
inline constexpr std::string_view kSizeExceeded = "size-exceeded";
inline constexpr std::string_view kIdentityMismatch = "identity-mismatch";
inline constexpr std::string_view kCanceled = "canceled";
}  // namespace code

// A refusal of the upload protocol; its text is the message alone. Found with
// base::As<Failure>(err).
class Failure final : public base::ErrorNode {
 public:
  Failure(std::string_view code, std::string message) : code_(code), message_(std::move(message)) {}
  void Format(std::string& out) const override { out += message_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_, message_;
};
base::Error Fail(std::string_view code, std::string message);

struct FileSlice {
  int64_t offset = 0;
  std::string bytes;
};

struct ManifestItem {
  std::string client_id;
  std::string kind;  // must be "file"
  std::string name;
  int64_t size = 0;
  int64_t last_modified_ms = 0;
  std::vector<FileSlice> identity_slices;
};

struct InspectRequest {
  std::string owner_id;
  std::string agent_id;
};

struct BeginRequest {
  std::string owner_id;
  std::string batch_id;
  std::string target_id;
  std::string agent_id;
  std::string recovery_item_id;
  std::vector<ManifestItem> files;
};

struct AppendRequest {
  std::string owner_id;
  std::string item_id;
  int64_t offset = 0;
  std::string bytes;
};

struct CancelRequest {
  std::string owner_id;
  std::string item_id;
};
using AcknowledgeRequest = CancelRequest;

inline constexpr std::string_view kStateIncomplete = "incomplete";
inline constexpr std::string_view kStateReady = "ready";

struct UploadItem {
  std::string client_id;
  std::string item_id;
  std::string name;  // the manifest's name, not the stored one
  std::string state;
  int64_t declared_size = 0;
  int max_chunk_bytes = kMaxUploadChunkBytes;
  int64_t acknowledged_offset = 0;
  std::optional<Source> source;  // exactly when ready
};

struct Batch {
  std::string batch_id;
  std::string target_id;
  std::string agent_id;
  std::vector<UploadItem> items;
};
using UploadBatch = Batch;

struct Snapshot {
  int max_items = kMaxUploadItems;
  int64_t max_file_bytes = kMaxUploadFileBytes;
  int max_chunk_bytes = kMaxUploadChunkBytes;
  int identity_slice_bytes = kIdentitySliceBytes;
  bool uploads_available = false;
  std::string uploads_unavailable_reason;
  std::vector<UploadBatch> batches;
};

// The byte ranges a file's identity slices must cover, in order.
struct IdentityRange {
  int64_t offset = 0;
  int64_t length = 0;
};
std::vector<IdentityRange> IdentityRanges(int64_t size);
// "sha256-v1:" and the URL-safe unpadded Base64 of the digest over size and slices.
// Fails with the slice-mismatch Failure when the slices are not the ranges of `size`.
base::Result<std::string> FingerprintIdentity(int64_t size, const std::vector<FileSlice>& slices);

// "5 GB", "4.3 GB": decimal gigabytes with one digit, a trailing ".0" dropped.
std::string FormatGB(uint64_t bytes);

// "Makefile-1", ".env-1", "report-1.pdf", "archive.tar-1.gz"; index 0 is the name itself.
std::string CollisionSafeName(std::string_view name, int index);

}  // namespace domain::inputsources
