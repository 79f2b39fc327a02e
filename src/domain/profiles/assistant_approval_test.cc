/*
 * Checks the life of an approval code through the public calls alone: issue, refused attempts, one
 * redemption, and replacement by a later code. The first test keeps a single object throughout, so
 * its order matters: the refusals come first and the final success proves that they consumed
 * nothing. The second looks at codes across plans and Profiles, and then at the codes themselves.
 */
#include "domain/profiles/assistant_approval.h"

#include <gtest/gtest.h>

#include <set>

namespace domain::profiles {
namespace {

constexpr std::string_view kText = "Apply Profile version 3 to Work with 2 chosen versions";

// Not in sorted order: "file" stands before "agent", so a match also depends on the sorting done
// when the code is issued.
const std::vector<UpdateResolution> kChoices = {{"file", "AGENTS.md", "published"}, {"agent", "writer", "local"}};

TEST(AssistantApprovalsTest, RedeemsOnlyTheExactTextPlanAndChoicesOnce) {
  struct Case {
    const char* name;
    std::string profile;
    std::string plan;
    std::vector<UpdateResolution> choices;
    std::string approval_suffix;  // appended to text + separator + code
    bool blank_before = false;
  };
  // Each row departs from the valid request in one respect, so a refusal can be put down to that
  // alone.
  const std::vector<Case> refused = {
      {"other Profile", "home", "plan-1", kChoices, ""},
      {"other plan", "work", "plan-2", kChoices, ""},
      {"other choice", "work", "plan-1", {{"file", "AGENTS.md", "local"}, {"agent", "writer", "local"}}, ""},
      {"one choice missing", "work", "plan-1", {kChoices[0]}, ""},
      {"trailing blank", "work", "plan-1", kChoices, " "},
      {"leading blank", "work", "plan-1", kChoices, "", true},
  };
  AssistantApprovals approvals;
  auto code = approvals.Issue("work", "plan-1", kChoices);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  ASSERT_EQ(code->size(), kApprovalCodeLength);
  const std::string approval = ApprovalWithCode(kText, *code);
  // Spells the separator out, so a change of the constant shows up here.
  EXPECT_EQ(approval, std::string(kText) + " · " + *code);
  for (const Case& c : refused) {
    std::string sent = (c.blank_before ? " " : "") + approval + c.approval_suffix;
    EXPECT_FALSE(approvals.Redeem(c.profile, c.plan, c.choices, kText, sent)) << c.name;
  }
  EXPECT_FALSE(approvals.Redeem("work", "plan-1", kChoices, kText, std::string(kText))) << "text without code";
  // Right length and right alphabet, so only the comparison with the held code can refuse it.
  EXPECT_FALSE(approvals.Redeem("work", "plan-1", kChoices, kText, ApprovalWithCode(kText, "AAAAAAAA")));

  // The choices are a set: their order does not matter. Refusals above left the code usable.
  const std::vector<UpdateResolution> reversed = {kChoices[1], kChoices[0]};
  EXPECT_TRUE(approvals.Redeem("work", "plan-1", reversed, kText, approval));
  EXPECT_FALSE(approvals.Redeem("work", "plan-1", kChoices, kText, approval)) << "a used code";
}

TEST(AssistantApprovalsTest, ANewCodeReplacesTheProfilesEarlierOne) {
  AssistantApprovals approvals;
  auto first = approvals.Issue("work", "plan-1", kChoices);
  auto second = approvals.Issue("work", "plan-2", kChoices);
  auto other = approvals.Issue("home", "plan-9", {});
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  // Sent with the plan it was issued for; it fails because the entry for "work" now holds plan-2.
  EXPECT_FALSE(approvals.Redeem("work", "plan-1", kChoices, kText, ApprovalWithCode(kText, *first)));
  EXPECT_TRUE(approvals.Redeem("work", "plan-2", kChoices, kText, ApprovalWithCode(kText, *second)));
  // Still good after two codes for "work", and an empty list of choices can be bound like any
  // other.
  EXPECT_TRUE(approvals.Redeem("home", "plan-9", {}, kText, ApprovalWithCode(kText, *other)));

  std::set<std::string> codes;
  // Each round replaces the code before it. With 32^8 possible codes, a repeat among 64 has a
  // chance of about 2 in a billion.
  for (int i = 0; i < 64; ++i) codes.insert(*approvals.Issue("work", "plan-1", kChoices));
  EXPECT_EQ(codes.size(), 64u) << "codes come from the random source";
  for (const std::string& c : codes)
    for (char ch : c) EXPECT_EQ(std::string_view("IO01").find(ch), std::string_view::npos) << c;
}

}  // namespace
}  // namespace domain::profiles
