#pragma once
// The sentences a user reads from the Group store and the Agents' Group operations, in one
// table, so that a translation has one place to replace; only English is built.

#include <string>
#include <string_view>

namespace domain::agents::groups {

enum class Msg {
  kNameRequired,
  kParentTooDeep,
  kParentCycle,
  kParentGone,
  kDeleteNotEmpty,
  kDeleteBrokenParent,
  kDeleteGone,
};

std::string_view Text(Msg msg);

}  // namespace domain::agents::groups
