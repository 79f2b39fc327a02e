/*
 * Matches roles by exact, case-sensitive text, so an unknown role gets false from both checks, and
 * flattens a question's answer into one list.
 */
#include "platform/invokers/contract.h"

#include "platform/invokers/text.h"

namespace platform::invokers {

bool IsAgent(std::string_view role) { return role == kRoleAgent; }

bool ToolUsing(std::string_view role) { return role == kRoleAgent || role == kRoleAssistant; }

std::vector<std::string> QuestionAnswer::Values() const {
  std::vector<std::string> out = selected;
  std::string_view o = TrimSpace(other);
  if (!o.empty()) out.emplace_back(o);
  return out;
}

}  // namespace platform::invokers
