#include "domain/agents/messages.h"

namespace domain::agents {
namespace {

std::string_view Pattern(FormMsg msg) {
  switch (msg) {
    case FormMsg::kNameRequired:
      return "Give this Agent a name.";
    case FormMsg::kIDRule:
      return "Use 1–32 lowercase letters, numbers, hyphens, or underscores, beginning with a letter or number.";
    case FormMsg::kIDReserved:
      return "That ID is reserved for %s. Choose another.";
    case FormMsg::kFirstMustBeMain:
      return "The first Agent must use the ID main.";
    case FormMsg::kIDInUse:
      return "That Agent ID is already in use. Choose another.";
    case FormMsg::kContext:
      return "Choose Personal or Business context.";
    case FormMsg::kGroupGone:
      return "That Group is no longer available. Choose another, or None.";
    case FormMsg::kAvatar:
      return "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB.";
    case FormMsg::kBuiltIn:
      return "%s is built in and cannot be edited here.";
    case FormMsg::kConfirmName:
      return "The Agent name changed. Enter its current name to confirm deletion.";
    case FormMsg::kConfirmID:
      return "Enter the Agent ID exactly to confirm removal.";
    case FormMsg::kProtected:
      return "This built-in Agent cannot be deleted.";
    case FormMsg::kReadableAgain:
      return "This Agent is readable again. Close this form and refresh the Agent list.";
    case FormMsg::kBrokenAgentInProfile:
      return "The Agent %s has an unreadable identity. Repair or delete it before deleting this Group.";
    case FormMsg::kUploadGone:
      return "This image upload is no longer available. Choose the image again.";
    case FormMsg::kColor:
      return "Choose a colour such as #64748b.";
  }
  return "";
}

}  // namespace

std::string FormText(FormMsg msg, std::string_view arg) {
  std::string out(Pattern(msg));
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, arg);
  return out;
}

}  // namespace domain::agents
