#pragma once
// The pieces behind the Manager, shared by its files and tests: classification, file checks,
// text previews, recognition of references, the capability registry, image probing and the
// image engine, WebP inspection. Not for other folders.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/referencedfiles/public/referencedfiles.h"

namespace domain::referencedfiles::internal {

// The version-changed error: text "referenced file unavailable: image preview version changed",
// matching kErrUnavailable and kErrVersionChanged.
const base::Error& VersionChangedError();

// ---- classification ----
struct Classification {
  std::string kind;
  std::string presentation;
  std::string language;
};
Classification Classify(std::string_view path);
// The lower-cased extension of the last path element, dot included; "" when it has none.
std::string Extension(std::string_view path);

enum Operations : unsigned { kPreview = 1, kOpen = 2, kReveal = 4, kDownload = 8 };
unsigned OperationsForKind(std::string_view kind);

// ---- file checks ----
// An open descriptor that closes itself.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();
  int fd() const { return fd_; }
  // Closes now; the close's error.
  base::Error Close();

 private:
  int fd_ = -1;
};

struct OpenedFile {
  File file;
  struct stat info {};
};
// Opens for reading without blocking, links followed; only a regular file passes.
base::Result<OpenedFile> OpenRegularFile(const std::string& path);
// (available, size).
std::pair<bool, int64_t> ReadableRegular(const std::string& path);
base::Result<struct stat> Revalidate(const std::string& path);
// (is symbolic link, resolved path or "").
std::pair<bool, std::string> InspectReference(const std::string& path);

struct ContentCheck {
  std::string preview_version;
  int64_t byte_size = 0;
  bool preview_eligible = false;
  bool truncated = false;
};
base::Result<ContentCheck> ValidateOpenSupportedContent(OpenedFile& file, const std::string& path,
                                                        std::string_view kind);
base::Result<ContentCheck> ValidateSupportedContent(const std::string& path, std::string_view kind);

inline constexpr size_t kTextPreviewBytes = 2 * 1024 * 1024;
inline constexpr int kTextPreviewLines = 20000;
struct TextPreview {
  std::string bytes;
  bool truncated = false;
  int64_t size = 0;
};
base::Result<TextPreview> ReadOpenTextPreview(int fd);
base::Result<TextPreview> ReadTextPreview(const std::string& path);
base::Error ValidateNativeTarget(const std::string& path);

// ---- recognition ----
struct Candidate {
  std::string href;  // empty for a mention that is no link
  std::string path;
};
std::vector<Candidate> MarkdownCandidates(std::string_view body);
std::vector<std::string> InputSourceBlockPaths(std::string_view body);
std::optional<std::string> LocalFilePath(std::string_view destination);
std::optional<std::string> ExpandHome(std::string_view text);
std::optional<std::string> NormalizedReferencePath(std::string_view text);
// Lexical cleaning of an absolute path ("." and ".." and doubled separators removed).
std::string CleanPath(std::string_view path);

// ---- capability registry ----
struct CapabilityRecord {
  std::string capability;
  std::string path;
  std::string kind;
  unsigned allowed = 0;
};

class Registry {
 public:
  static constexpr size_t kMaxRecords = 1024;
  std::string Issue(const std::string& path, const std::string& kind, unsigned allowed);
  base::Result<CapabilityRecord> Resolve(std::string_view capability, unsigned required);
  size_t size();

 private:
  struct Scope {
    std::string path;
    std::string kind;
    unsigned allowed;
    bool operator<(const Scope& o) const { return std::tie(path, kind, allowed) < std::tie(o.path, o.kind, o.allowed); }
  };
  base::Mutex mu_;
  std::list<CapabilityRecord> order_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<std::string, std::list<CapabilityRecord>::iterator> entries_ GUARDED_BY(mu_);
  std::map<Scope, std::string> scopes_ GUARDED_BY(mu_);
};

// ---- images ----
inline constexpr int64_t kMaxImageBytes = 104857600;
inline constexpr uint64_t kMaxImagePixels = 60000000;
inline constexpr size_t kMaxRenditionBytes = 4194304;
inline constexpr size_t kMaxCacheBytes = 33554432;

// Random access to image bytes: an open file or a buffer.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  // Reads exactly n bytes at offset, or fails.
  virtual base::Error ReadAt(uint64_t offset, void* buf, size_t n) const = 0;
};
class FdReader final : public ImageReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Error ReadAt(uint64_t offset, void* buf, size_t n) const override;

 private:
  int fd_;
};
class BytesReader final : public ImageReader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  base::Error ReadAt(uint64_t offset, void* buf, size_t n) const override;

 private:
  std::string_view bytes_;
};

struct WebPAnimation {
  uint32_t canvas_width = 0, canvas_height = 0;
  uint32_t frame_x = 0, frame_y = 0, frame_width = 0, frame_height = 0;
  uint64_t frame_offset = 0, frame_length = 0;
  bool frame_alpha = false;
  bool operator==(const WebPAnimation&) const = default;
};
struct WebPInspection {
  std::optional<WebPAnimation> animation;
  uint64_t max_inner_pixels = 0;
};
base::Result<WebPInspection> InspectWebP(const ImageReader& reader, uint64_t size);
// The synthetic single-frame still WebP file of the first frame (empty when too large).
base::Result<std::string> FirstFrameFile(const ImageReader& source, const WebPAnimation& animation);

struct Probe {
  std::string format;  // "jpeg", "png", "gif", "webp"
  int64_t width = 0, height = 0;
  bool previewable = false;
  std::optional<WebPAnimation> animation;
};
base::Result<Probe> ProbeImage(const ImageReader& reader, uint64_t size);
base::Result<Probe> ProbeOpenImage(int fd, const std::string& path, uint64_t size);
// Whether the path's lower-cased extension belongs to `format`.
bool MatchesExtension(std::string_view path, std::string_view format);

std::string ImageVersion(const struct stat& info);

struct Rendition {
  std::string media_type;
  std::string bytes;
};
std::pair<int, int> BoundedDimensions(int width, int height, int max_long_edge);
base::Result<Rendition> GenerateImageRendition(int fd, uint64_t size, const Probe& probe, int max_long_edge);

class ImageEngine {
 public:
  explicit ImageEngine(int decode_slots = 2);
  base::Result<Rendition> PreviewVersion(const base::Context& ctx, const std::string& path, int max_long_edge,
                                         std::string_view expected_version);
  // For tests: renditions made so far, and a hook run by the leader while it holds a slot.
  int generated() const { return generated_.load(); }
  // Requests waiting for another's rendition, and for a decode slot.
  int flight_waiters() const { return flight_waiters_.load(); }
  int slot_waiters() const { return slot_waiters_.load(); }
  std::function<void()> on_decode_for_testing;

 private:
  struct Identity {
    int max_long_edge;
    std::string path;
    std::string version;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& id) const;
  };
  struct Flight {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    Rendition rendition GUARDED_BY(mu);
    base::Error err GUARDED_BY(mu);
  };
  base::Result<Rendition> Wait(const base::Context& ctx, Flight& flight);
  struct CacheEntry {
    Identity identity;
    Rendition rendition;
  };
  base::Error AcquireDecode(const base::Context& ctx);
  void ReleaseDecode();
  void Finish(const Identity& id, const std::shared_ptr<Flight>& flight, base::Error err, Rendition rendition);

  base::Mutex slots_mu_;
  base::CondVar slots_cv_;
  int free_slots_ GUARDED_BY(slots_mu_);
  base::Mutex mu_;
  std::list<CacheEntry> cache_order_ GUARDED_BY(mu_);
  std::unordered_map<Identity, std::list<CacheEntry>::iterator, IdentityHash> cache_ GUARDED_BY(mu_);
  size_t cache_bytes_ GUARDED_BY(mu_) = 0;
  std::unordered_map<Identity, std::shared_ptr<Flight>, IdentityHash> flights_ GUARDED_BY(mu_);
  std::atomic<int> generated_{0};
  std::atomic<int> flight_waiters_{0};
  std::atomic<int> slot_waiters_{0};
};

// The reply with a "[Generated image](<file URL>)" link to `path`.
std::string AppendGeneratedImageLink(const std::string& reply, const std::string& path);

// ---- routes ----
// "attachment; filename=..." for a download named `name`.
std::string AttachmentDisposition(std::string_view name);

}  // namespace domain::referencedfiles::internal
