// Profile images: managed pictures named "image-<sha256>.png|.jpg" in the Profile root, the
// reference kept in profile.json, and the lookup behind the image route.

#include "base/format.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles {

namespace imageasset = platform::imageasset;

// Turns the URL a client was shown back into the stored name: for Profile "work", kImageRoute +
// "work/" + a managed name becomes that name. A URL of another Profile, or one ending in an
// unmanaged name, is kept as it stands.
std::string ProfileImageReference(std::string_view profile_id, std::string_view image) {
  std::string prefix = std::string(kImageRoute) + std::string(profile_id) + "/";
  if (image.starts_with(prefix)) {
    std::string_view rest = image.substr(prefix.size());
    if (imageasset::IsManagedReference(rest, kImagePrefix)) return std::string(rest);
  }
  return std::string(image);
}

base::Result<std::string> MaterializeProfileImage(const std::string& root, std::string_view profile_id,
                                                  std::string_view image, const imageasset::Prepared* picture) {
  // A prepared picture wins over `image`, which is then ignored.
  if (picture != nullptr) return imageasset::Store(root, kImagePrefix, *picture);
  return ProfileImageReference(profile_id, image);
}

base::Error ReplacedImage::Undo() const {
  // With equal names the file is still the Profile's image, so undoing must not delete it.
  if (reference == old_reference) return {};
  return imageasset::Remove(root, kImagePrefix, reference);
}

// The old file is left alone here. The result carries both references, so a caller can still go
// back with Undo or delete the old file later with CleanupReplacedProfileImage.
base::Result<ReplacedImage> ReplaceProfileImage(const std::string& root, std::string_view profile_id,
                                                std::string_view old_reference, std::string_view image,
                                                const imageasset::Prepared* picture) {
  std::string reference = TRY(MaterializeProfileImage(root, profile_id, image, picture));
  return ReplacedImage{std::move(reference), std::string(old_reference), root};
}

base::Error CleanupReplacedProfileImage(const std::string& root, std::string_view old_reference,
                                        std::string_view new_reference) {
  if (old_reference == new_reference) return {};
  base::Error err = imageasset::Remove(root, kImagePrefix, old_reference);
  // A file that is already gone counts as cleaned up.
  if (!err || base::Is(err, base::kErrNotExist)) return {};
  return base::Wrapf(err, "profiles: remove replaced image: {}", err.Message());
}

base::Result<ImageFile> Owner::ImageAsset(const ID& profile_id, std::string_view file_name) {
  // The name is checked before it becomes part of a path.
  if (!imageasset::IsManagedReference(file_name, kImagePrefix)) return kErrInvalidImageReference;
  Scope scope = TRY(Resolve(profile_id));
  // Only the current image is served: an older file still in the folder is not.
  if (scope.profile.image != file_name) return kErrImageNotCurrent;
  std::string type = file_name.ends_with(".jpg") ? "image/jpeg" : "image/png";
  return ImageFile{scope.root + "/" + std::string(file_name), std::move(type)};
}

}  // namespace domain::profiles
