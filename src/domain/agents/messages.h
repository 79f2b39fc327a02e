#pragma once
// The sentences a user reads from the Agents' forms (creation, update, deletion, ids), in one
// table, so that a translation has one place to replace; only English is built.

#include <string>
#include <string_view>

namespace domain::agents {

enum class FormMsg {
  kNameRequired,
  kIDRule,
  kIDReserved,  // %s: the assistant's name
  kFirstMustBeMain,
  kIDInUse,
  kContext,
  kGroupGone,
  kAvatar,
  kBuiltIn,  // %s: the assistant's name
  kConfirmName,
  kConfirmID,
  kProtected,
  kReadableAgain,
  kBrokenAgentInProfile,  // %s: the Agent id
  kUploadGone,
  kColor,
};

std::string FormText(FormMsg msg, std::string_view arg = {});

}  // namespace domain::agents
