#pragma once
// Managed images: the one place where a picture supplied by the user or found in a Profile
// package becomes a file of the system. Every picture is checked (PNG, JPEG, GIF or WebP of
// sane size), decoded, reduced to at most 1024 px on its longest side and re-encoded as PNG
// (JPEG when it came as JPEG) of at most 2 MiB, then stored content-addressed as
// "<prefix>-<sha256 hex>.png|.jpg" (a managed image reference).
//
//   std::optional<Prepared> picture = TRY(imageasset::Prepare(data_url));
//   std::string name = TRY(imageasset::Store(agent_dir, "avatar", picture));
//
// All functions are stateless and thread-safe. Every refusal of a picture's content wraps
// kErrInvalidImage, so UI services can tell a bad picture from other failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform::httpmsg {
struct Request;
struct Response;
}  // namespace platform::httpmsg

namespace platform::imageasset {

inline constexpr base::Sentinel kErrInvalidImage{"invalid image"};

inline constexpr size_t kMaxInputBytes = 32 * 1024 * 1024;
inline constexpr int64_t kMaxPixels = 60'000'000;
inline constexpr int kMaxSide = 1024;
inline constexpr size_t kMaxStoredBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxReferenceBytes = 2048;

class Prepared;
namespace internal {
Prepared MakePrepared(std::string bytes, std::string extension);
}

// A normalised picture ready to store: 1 byte to 2 MiB of PNG or JPEG. Made only by the
// preparing functions of this package.
class Prepared {
 public:
  const std::string& bytes() const { return bytes_; }
  const std::string& extension() const { return extension_; }  // ".png" or ".jpg"

 private:
  friend Prepared internal::MakePrepared(std::string, std::string);
  Prepared(std::string bytes, std::string extension) : bytes_(std::move(bytes)), extension_(std::move(extension)) {}
  std::string bytes_;
  std::string extension_;
};

// For a "data:" URL, the prepared picture. Any other reference of at most 2048 bytes (the
// empty one included) gives no picture and no error: the caller keeps it as it is.
base::Result<std::optional<Prepared>> Prepare(std::string_view reference);
// Prepares raw picture bytes of any supported format.
base::Result<Prepared> PrepareBytes(std::string_view bytes);
// Prepares a picture file of the host (not followed through a final symbolic link).
base::Result<Prepared> PrepareFile(const std::string& path);

// Stores the picture in `folder` (which must exist) and returns its file name. An identical
// file already there is kept as it is. Errors: "imageasset: invalid store request",
// "imageasset: store image: %w".
base::Result<std::string> Store(const std::string& folder, std::string_view prefix,
                                const std::optional<Prepared>& picture);

// Whether `reference` is a managed image reference of `prefix` (lower-case letters only).
bool IsManagedReference(std::string_view reference, std::string_view prefix);
// Whether `bytes` are a valid stored picture whose name is `reference`.
base::Error ValidateStored(std::string_view reference, std::string_view prefix, std::string_view bytes);
// Reads and validates a stored picture.
base::Result<std::string> Read(const std::string& folder, std::string_view prefix, std::string_view reference);
// Deletes a stored picture; references that are not managed, and missing files, are no error.
base::Error Remove(const std::string& folder, std::string_view prefix, std::string_view reference);

// Answers `request` with the stored picture at `path` (conditional and range requests
// included). False when the file is missing or unusable; nothing is written then.
bool ServeFile(httpmsg::Response& response, const httpmsg::Request& request, const std::string& path,
               std::string_view content_type);

}  // namespace platform::imageasset
