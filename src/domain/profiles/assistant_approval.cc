/*
 * Issues short random codes and redeems each at most once. Issue stores the code with its plan and
 * a sorted copy of the choices, one entry per Profile; Redeem rebuilds the full expected text from
 * that entry and compares it with what was sent. Both work on the same map under one mutex.
 */
#include "domain/profiles/assistant_approval.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "base/random.h"

namespace domain::profiles {

namespace {

// 32 letters and digits without the look-alikes I, O, 0 and 1, so a byte maps onto it without bias.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// 256 / 32 = 8, so each character stands for exactly 8 byte values; another size could favour some
// characters.
static_assert(kCodeAlphabet.size() == 32);

// Takes a copy, so the caller's order stays. Issue and Redeem must both sort this way, or equal
// choices would compare as different.
std::vector<UpdateResolution> Sorted(std::vector<UpdateResolution> resolutions) {
  std::sort(resolutions.begin(), resolutions.end(), [](const UpdateResolution& a, const UpdateResolution& b) {
    return std::tie(a.kind, a.id, a.choice) < std::tie(b.kind, b.id, b.choice);
  });
  return resolutions;
}

// Compares without stopping at the first difference, so timing tells nothing of the code.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Any differing bit stays set in diff to the end.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string ApprovalWithCode(std::string_view approval_text, std::string_view code) {
  std::string out(approval_text);
  out += kApprovalSeparator;
  out += code;
  return out;
}

base::Result<std::string> AssistantApprovals::Issue(std::string_view profile_id, std::string_view plan_id,
                                                    const std::vector<UpdateResolution>& resolutions) {
  std::array<unsigned char, kApprovalCodeLength> raw{};
  // Drawn before the map is touched: if this fails, the Profile's earlier code still holds.
  TRY(base::RandomBytes(raw));
  std::string code;
  code.reserve(raw.size());
  // A byte of 37 gives 37 % 32 = 5, the letter F.
  for (unsigned char b : raw) code += kCodeAlphabet[b % kCodeAlphabet.size()];
  base::MutexLock lock(mu_);
  held_.insert_or_assign(std::string(profile_id), Held{std::string(plan_id), Sorted(resolutions), code});
  return code;
}

bool AssistantApprovals::Redeem(std::string_view profile_id, std::string_view plan_id,
                                const std::vector<UpdateResolution>& resolutions, std::string_view approval_text,
                                std::string_view approval) {
  base::MutexLock lock(mu_);
  auto it = held_.find(profile_id);
  if (it == held_.end()) return false;
  const Held& held = it->second;
  if (held.plan_id != plan_id || held.resolutions != Sorted(resolutions)) return false;
  if (!SameBytes(approval, ApprovalWithCode(approval_text, held.code))) return false;
  // Erased under the same lock as the checks, so of two equal calls at once only one succeeds.
  // `held` refers into this entry and must not be used afterwards.
  held_.erase(it);
  return true;
}

}  // namespace domain::profiles
