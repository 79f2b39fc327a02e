#pragma once
// One-time approvals that let the assistant apply a conflict plan with the user's choices.
//
// The user sets the choices on the update page and asks for a code; the page shows the plan's
// approval text, " · " and the code, for the user to paste into the chat. The assistant must
// send that text back byte for byte with exactly the bound choices. Codes live in memory only:
// never in a file or a tool result, gone at restart, replaced by the Profile's next code, and
// used up by the apply they allowed. A conflict preview read by the assistant can therefore not
// talk it into replacing the user's files: without the code from the user, nothing is applied.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "domain/profiles/update.h"

namespace domain::profiles {

inline constexpr std::string_view kApprovalSeparator = " · ";
inline constexpr size_t kApprovalCodeLength = 8;

class AssistantApprovals {
 public:
  // A fresh code bound to the Profile, the plan and exactly these choices (in any order); it
  // replaces the Profile's earlier code.
  base::Result<std::string> Issue(std::string_view profile_id, std::string_view plan_id,
                                  const std::vector<UpdateResolution>& resolutions) EXCLUDES(mu_);
  // True when `approval` is the plan's approval text, the separator and the Profile's code, and
  // the code was issued for this plan and these choices; the code is then used up. Anything
  // else leaves the held code as it is.
  bool Redeem(std::string_view profile_id, std::string_view plan_id,
              const std::vector<UpdateResolution>& resolutions, std::string_view approval_text,
              std::string_view approval) EXCLUDES(mu_);

 private:
  struct Held {
    std::string plan_id;
    std::vector<UpdateResolution> resolutions;  // sorted
    std::string code;
  };
  base::Mutex mu_;
  std::map<std::string, Held, std::less<>> held_ GUARDED_BY(mu_);
};

// The text the page shows and the user pastes: approval text, separator, code.
std::string ApprovalWithCode(std::string_view approval_text, std::string_view code);

}  // namespace domain::profiles
