/*
 * Maps each Msg to its English sentence in one switch and returns views of string literals, which
 * stay valid for the whole run.
 */
#include "domain/agents/groups/messages.h"

namespace domain::agents::groups {

std::string_view Text(Msg msg) {
  switch (msg) {
    case Msg::kNameRequired:
      return "Give this Group a name.";
    case Msg::kParentTooDeep:
      return "That placement would nest this Group too deeply. Choose another parent, or None.";
    case Msg::kParentCycle:
      return "A Group cannot go inside itself or one of its children. Choose another parent.";
    case Msg::kParentGone:
      return "That parent Group is no longer available. Choose another, or None.";
    case Msg::kDeleteNotEmpty:
      return "This Group still contains Agents or Groups. Move them elsewhere before deleting it.";
    case Msg::kDeleteBrokenParent:
      return "Another Group has an unreadable parent. Repair or delete that Group before deleting this one.";
    case Msg::kDeleteGone:
      return "This Group is no longer available. Close this form and refresh the Agent list.";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler that
  // checks switches can point out a Msg added without a sentence.
  return "";
}

}  // namespace domain::agents::groups
