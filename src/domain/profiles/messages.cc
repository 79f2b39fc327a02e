/*
 * Looks up fixed English sentences by message key and, for a sentence with a placeholder, builds a
 * new string around the quoted argument.
 */
#include "domain/profiles/messages.h"

#include <array>
#include <utility>

#include "base/format.h"

namespace domain::profiles {
namespace {

// The size is fixed by hand: an 18th row fails to compile until 17 is raised, while a missing row
// leaves a blank pair at the end.
constexpr std::array<std::pair<Msg, std::string_view>, 17> kEnglish{{
    {Msg::kNameRequired, "Give this Profile a name."},
    {Msg::kNameTooLong, "This name is too long. Shorten it."},
    {Msg::kEmojiTooLong, "Choose a shorter emoji."},
    {Msg::kImageInvalid, "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."},
    {Msg::kColorInvalid, "Choose a color, or leave it unset."},
    {Msg::kIDSyntax,
     "Use 1\u201332 lowercase letters, numbers, hyphens, or underscores, beginning with a letter or number."},
    {Msg::kIDDefault, "That ID is reserved for the default Profile."},
    {Msg::kIDInUse, "That Profile ID is already in use. Choose another."},
    {Msg::kRemovalNameChanged, "The Profile name changed. Review its removal again."},
    {Msg::kBusy, "Stop or wait for active and queued work in this Profile before removing it."},
    {Msg::kDefaultNotRemovable, "The default Profile cannot be removed."},
    {Msg::kGone, "This Profile no longer exists. Close this form and choose another."},
    {Msg::kConfirmRemoval, "Type %q to confirm removal."},
    {Msg::kUploadInvalid, "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."},
    {Msg::kUploadGone, "This image upload is no longer available. Choose the image again."},
    {Msg::kProblemUnreadable, "Profile metadata could not be read. Repair profile.json to use this Profile."},
    {Msg::kProblemIDMismatch, "Profile metadata ID does not match its directory."},
}};

}  // namespace

// Scans from the top, so the first row for a key wins. The view points at a string literal and
// stays valid for the whole run; a key with no row gives an empty view.
std::string_view Text(Msg msg) {
  for (const auto& [key, text] : kEnglish) {
    if (key == msg) return text;
  }
  return {};
}

std::string Textf(Msg msg, std::string_view arg) {
  std::string_view format = Text(msg);
  // For "Type %q to confirm removal." `at` is 5: "Type " is kept, the quoted argument added, and
  // the rest taken from 7. Only the table text is searched, so a "%q" inside `arg` stays as typed.
  size_t at = format.find("%q");
  if (at == std::string_view::npos) return std::string(format);
  std::string out(format.substr(0, at));
  out += base::Quote(arg);
  out += format.substr(at + 2);
  return out;
}

}  // namespace domain::profiles
