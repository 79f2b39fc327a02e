#pragma once
// The user texts of the Profiles domain, in one table. Every sentence a user reads (form
// messages, reasons, problems of broken entries) comes from here, so that a translation has
// one place to replace; only English is built.

#include <string>
#include <string_view>

namespace domain::profiles {

enum class Msg {
  kNameRequired,
  kNameTooLong,
  kEmojiTooLong,
  kImageInvalid,
  kColorInvalid,
  kIDSyntax,
  kIDDefault,
  kIDInUse,
  kRemovalNameChanged,
  kBusy,
  kDefaultNotRemovable,
  kGone,
  kConfirmRemoval,  // one %q argument: the Profile's name
  kUploadInvalid,
  kUploadGone,
  kProblemUnreadable,
  kProblemIDMismatch,
};

// The English text of `msg`.
std::string_view Text(Msg msg);
// The text with its one %q placeholder filled by `arg` in double quotes with escapes.
std::string Textf(Msg msg, std::string_view arg);

}  // namespace domain::profiles
