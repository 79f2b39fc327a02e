#pragma once
// Referenced files: the local files a chat message names become a Projection of items and
// links, each with a capability (a random token held in memory) that grants exactly the
// preview, download, open or reveal of that one file as far as its kind allows. File content
// reaches the UI only through "/referenced-files/" + capability (AssetMiddleware) or the text
// preview. One Manager serves the whole application; it is thread-safe.
//
// The conversation calls Project for user messages (with their input sources), Agent replies
// and transcript bubbles, ProjectInputSourcePreview for the composer's input files, and
// CompleteGeneratedImages before it projects a finished reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/http/handler.h"
#include "platform/paths/paths.h"

namespace domain::referencedfiles {

// Every refusal: unknown or voided capability, missing right, wrong kind, missing or
// non-regular file, unreadable, binary or non-UTF-8 text, unusable image.
inline constexpr base::Sentinel kErrUnavailable{"referenced file unavailable"};
// Matched (besides kErrUnavailable) by the error of an image that changed since its version
// was handed out.
inline constexpr base::Sentinel kErrVersionChanged{"image preview version changed"};

// Generated images.
inline constexpr base::Sentinel kErrImageTooLarge{"image exceeds size limit"};
inline constexpr base::Sentinel kErrInvalidEncoding{"invalid image encoding"};
inline constexpr base::Sentinel kErrOutputNotAbsolute{"image output directory must be absolute"};

inline constexpr int kReferenceLimit = 20;

struct InputSource {
  std::string kind;  // "file" or "folder"
  std::string path;
};

struct Message {
  std::string author;  // "user", "agent" or "task"
  std::string body;
  std::vector<InputSource> input_sources;
};

struct Item {
  std::string preview_version;
  std::string capability;
  std::string display_name;
  std::string reference_path;
  std::optional<platform::paths::FileLocation> location;
  bool is_symbolic_link = false;
  std::string resolved_path;
  std::string kind;  // "image", "text", "pdf", "file"
  bool available = false;
  int64_t byte_size = 0;
  bool preview_eligible = false;
  bool automatic_preview_eligible = false;
  std::string presentation;  // "plain", "markdown", "code" (text only)
  std::string language;
  bool truncated = false;
  std::string download_url;
  bool operator==(const Item&) const = default;
};
TW_JSON_FIELDS(Item, base::json::Field("previewVersion", &Item::preview_version),
               base::json::Field("capability", &Item::capability),
               base::json::Field("displayName", &Item::display_name),
               base::json::Field("referencePath", &Item::reference_path),
               base::json::Field("location", &Item::location),
               base::json::Field("isSymbolicLink", &Item::is_symbolic_link),
               base::json::Field("resolvedPath", &Item::resolved_path), base::json::Field("kind", &Item::kind),
               base::json::Field("available", &Item::available), base::json::Field("byteSize", &Item::byte_size),
               base::json::Field("previewEligible", &Item::preview_eligible),
               base::json::Field("automaticPreviewEligible", &Item::automatic_preview_eligible),
               base::json::Field("presentation", &Item::presentation), base::json::Field("language", &Item::language),
               base::json::Field("truncated", &Item::truncated), base::json::Field("downloadUrl", &Item::download_url))

struct Link {
  std::string href;
  std::string reference_path;
  std::string capability;
  bool available = false;
  std::string native_action = "reveal";
  std::string browser_action = "download";
  std::string download_url;
  bool operator==(const Link&) const = default;
};
TW_JSON_FIELDS(Link, base::json::Field("href", &Link::href), base::json::Field("referencePath", &Link::reference_path),
               base::json::Field("capability", &Link::capability), base::json::Field("available", &Link::available),
               base::json::Field("nativeAction", &Link::native_action),
               base::json::Field("browserAction", &Link::browser_action),
               base::json::Field("downloadUrl", &Link::download_url))

struct Projection {
  // Absent (null) for an author that is not projected.
  std::optional<std::vector<Item>> items;
  std::optional<std::vector<Link>> links;
  int omitted_count = 0;
  int reference_limit = 0;
};
TW_JSON_FIELDS(Projection, base::json::Field("items", &Projection::items),
               base::json::Field("links", &Projection::links),
               base::json::Field("omittedCount", &Projection::omitted_count),
               base::json::Field("referenceLimit", &Projection::reference_limit))

struct Preview {
  std::string media_type = "text/plain; charset=utf-8";
  std::string text;
  bool truncated = false;
};

namespace internal {
class Registry;
class ImageEngine;
}  // namespace internal

class Manager {
 public:
  // NewManager: an empty capability registry and an image engine with 2 decode slots.
  static std::unique_ptr<Manager> New();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Never fails: missing or unreadable files show as unavailable or non-eligible items.
  Projection Project(const Message& message);
  // For an image input source that can be previewed: its item with a preview-only capability.
  std::optional<Item> ProjectInputSourcePreview(const InputSource& source);
  // The text preview behind a text capability.
  base::Result<referencedfiles::Preview> Preview(const base::Context& ctx, std::string_view capability);
  // The path to open ("open") or reveal ("reveal") on the desktop.
  base::Result<std::string> NativeTarget(const base::Context& ctx, std::string_view capability,
                                         std::string_view action);

  // The routes under "/referenced-files/"; every other request goes to `next` untouched.
  platform::http::Middleware AssetMiddleware();
  platform::http::Handler DownloadHandler();

  internal::Registry& registry() { return *registry_; }
  internal::ImageEngine& images() { return *images_; }

 private:
  Manager();
  std::unique_ptr<internal::Registry> registry_;
  std::unique_ptr<internal::ImageEngine> images_;
};

struct GeneratedImage {
  std::string saved_path;
  std::string base64;
};

// Makes every generated image a readable file that the reply links with a "file:" URL:
// images the reply already links stay as they are; the others are saved under
// `output_folder`/generated-images and linked at the end. The reply is returned even when
// some images failed; the error joins their errors ("generated image N: ...").
base::Partial<std::string> CompleteGeneratedImages(std::string reply, const std::string& output_folder,
                                                   const std::vector<GeneratedImage>& images);

}  // namespace domain::referencedfiles
