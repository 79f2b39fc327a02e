/*
 * Checks the pure functions for presets, shell quoting, approval requests and replies, and
 * question handling; the Approvals class and its tasks are not exercised here. Inputs are mostly
 * written as JSON and unmarshalled into the protocol structs, so the field names on the wire are
 * covered too. Replies are compared as serialized text, which makes member order and spacing part
 * of what is expected.
 */
#include "platform/codex/approvals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/codex/testing/test_util.h"

namespace platform::codex {
namespace {

using base::testing::ErrorText;
using ::testing::ElementsAre;
using testing::Text;

// Each row pins all four preset fields, since a mode is the combination: "ask" and "auto-review"
// share sandbox and approval policy and differ only in the reviewer. The empty mode must give the
// same result as "full-access".
TEST(PresetForTest, Modes) {
  struct Case {
    std::string mode, sandbox, policy, approval, reviewer;
  } cases[] = {
      {"read-only", "read-only", R"({"type":"readOnly","networkAccess":false})", "on-request", "user"},
      {"ask", "workspace-write",
       R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})",
       "on-request", "user"},
      {"auto-review", "workspace-write",
       R"({"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false})",
       "on-request", "auto_review"},
      {"full-access", "danger-full-access", R"({"type":"dangerFullAccess"})", "never", "user"},
      {"", "danger-full-access", R"({"type":"dangerFullAccess"})", "never", "user"},
  };
  for (const Case& c : cases) {
    base::Result<Preset> p = PresetFor(c.mode);
    // Fatal, because the checks below dereference the result and a failed one holds no preset.
    ASSERT_TRUE(p.ok()) << c.mode;
    EXPECT_EQ(p->sandbox_mode, c.sandbox) << c.mode;
    EXPECT_EQ(Text(p->sandbox_policy), c.policy) << c.mode;
    EXPECT_EQ(p->approval_policy, c.approval) << c.mode;
    EXPECT_EQ(p->approvals_reviewer, c.reviewer) << c.mode;
  }
  // A misspelt or stale mode must not turn every check off.
  EXPECT_THAT(PresetFor("Full-Access"), ErrorText("invokers/codex: unknown permission mode \"Full-Access\""));
  // Unknown names fail with the mode quoted in the message, whatever they may suggest.
  EXPECT_THAT(PresetFor("bypass"), ErrorText("invokers/codex: unknown permission mode \"bypass\""));
}

// The rows cover a quote inside a word, ordinary punctuation that must stay bare, an empty word,
// the characters that trigger quoting, and an empty list, which gives an empty string.
// Over-quoting fails as well, because the second row expects its words unchanged.
TEST(ShellJoinTest, QuotesWhatTheShellWouldRead) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"git", "commit", "-m", "it's done"}, R"(git commit -m 'it'\''s done')"},
      {{"ls", "-la", "/tmp/a_b.c", "x=1", "@", "%", "+"}, "ls -la /tmp/a_b.c x=1 @ % +"},
      {{"echo", ""}, "echo ''"},
      {{"a b", "a\tb", "a\nb", "\"", "\\", "$HOME", "`id`", "*", "?", "[", "]", "{",
        "}",   "(",    ")",    "<",  ">",  "|",     "&",    ";", "#", "~", "!"},
       "'a b' 'a\tb' 'a\nb' '\"' '\\' '$HOME' '`id`' '*' '?' '[' ']' '{' '}' '(' ')' '<' '>' '|' '&' ';' '#' '~' '!'"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellJoin(c.words), c.want);
}

// Uses EXPECT because gtest's fatal ASSERT macros can't be used in a function that returns a
// value. A parse failure is therefore reported with its JSON and the test carries on.
ApprovalParams Params(std::string json) {
  ApprovalParams p;
  EXPECT_THAT(base::json::Unmarshal(json, p), base::testing::IsOk()) << json;
  return p;
}

// Crosses methods with behaviors. Only a command request that has both always-allow and an
// amendment gets the amendment reply; the same amendment with allow_once is a plain accept. An
// unknown behavior declines, and a permissions request answers with an object instead of a
// decision.
TEST(ApprovalResultTest, Replies) {
  const ApprovalParams amended = Params(R"({"proposedExecpolicyAmendment":["npm","test"]})");
  const ApprovalParams plain = Params("{}");
  // Nested on purpose: the permissions must come back in the reply with their structure intact.
  const ApprovalParams perms = Params(R"({"permissions":{"network":{"enabled":true}}})");
  struct Case {
    std::string_view method;
    std::string behavior;
    const ApprovalParams* params;
    std::string want;
  } cases[] = {
      {kMethodCommandApproval, "allow_always", &amended,
       R"({"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["npm","test"]}}})"},
      {kMethodCommandApproval, "allow_always", &plain, R"({"decision":"accept"})"},
      {kMethodCommandApproval, "allow_once", &amended, R"({"decision":"accept"})"},
      {kMethodCommandApproval, "deny", &amended, R"({"decision":"decline"})"},
      {kMethodCommandApproval, "maybe", &plain, R"({"decision":"decline"})"},
      {kMethodFileChangeApproval, "allow_once", &plain, R"({"decision":"accept"})"},
      {kMethodFileChangeApproval, "deny", &plain, R"({"decision":"decline"})"},
      {kMethodPermissionsApproval, "allow_always", &perms,
       R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      {kMethodPermissionsApproval, "allow_once", &perms,
       R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"},
      {kMethodPermissionsApproval, "deny", &perms, R"({"permissions":{},"scope":"turn"})"},
      {kMethodPermissionsApproval, "allow_once", &plain, R"({"permissions":{},"scope":"turn"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ApprovalResult(c.method, c.behavior, *c.params)), c.want) << c.method << " " << c.behavior;
  }
}

// Builds one request per method and checks which fields each fills, including the cases where one
// source of a value overrides another.
TEST(ApprovalRequestTest, ByMethod) {
  invokers::PermissionRequest cmd = ApprovalRequest(
      "7", kMethodCommandApproval, Params(R"({"itemId":"c1","reason":"needs network","command":"ignored","cwd":"/w",
                 "commandActions":[{"command":"npm ci"},{"command":"npm test"}],
                 "proposedExecpolicyAmendment":["npm","run","it's"]})"),
      std::nullopt);
  EXPECT_EQ(cmd.id, "7");
  EXPECT_EQ(cmd.tool_call_id, "c1");
  EXPECT_EQ(cmd.kind, "command");
  EXPECT_EQ(cmd.reason, "needs network");
  // The raw command "ignored" must not appear, since command actions were given.
  EXPECT_EQ(cmd.command, "npm ci && npm test");
  EXPECT_EQ(cmd.dir, "/w");
  EXPECT_TRUE(cmd.can_always_allow);
  // Fatal, because the next checks index the first rule.
  ASSERT_EQ(cmd.always_allow.size(), 1u);
  EXPECT_EQ(cmd.always_allow[0].kind, "command_prefix");
  // The rule value goes through ShellJoin, so only the word holding a quote is quoted.
  EXPECT_EQ(cmd.always_allow[0].value, R"(npm run 'it'\''s')");

  // The same method as above, but the network context turns the kind into "network". Without
  // command actions the raw command is kept, and without an amendment always-allow is off.
  invokers::PermissionRequest net =
      ApprovalRequest("8", kMethodCommandApproval,
                      Params(R"({"command":"curl x","networkApprovalContext":{"host":"example.org"}})"), std::nullopt);
  EXPECT_EQ(net.kind, "network");
  EXPECT_EQ(net.host, "example.org");
  EXPECT_EQ(net.command, "curl x");
  EXPECT_FALSE(net.can_always_allow);

  ApprovalParams edit = Params(R"({"itemId":"f1","grantRoot":"/w/src"})");
  // With no known file change the path falls back to the grant root.
  EXPECT_EQ(ApprovalRequest("9", kMethodFileChangeApproval, edit, std::nullopt).path, "/w/src");
  // The same parameters with a known change: its paths win over "/w/src", and the diff is passed
  // along.
  invokers::PermissionRequest known = ApprovalRequest(
      "9", kMethodFileChangeApproval, edit, std::make_pair(std::string("a.txt, b.txt"), std::string("+a\n-b")));
  EXPECT_EQ(known.kind, "edit");
  EXPECT_EQ(known.path, "a.txt, b.txt");
  EXPECT_EQ(known.diff, "+a\n-b");

  invokers::PermissionRequest perms =
      ApprovalRequest("10", kMethodPermissionsApproval, Params(R"({"permissions":{"fs":["/x"]}})"), std::nullopt);
  EXPECT_EQ(perms.kind, "tool");
  EXPECT_EQ(perms.tool, "Additional permissions");
  // The permissions reach the handler as raw JSON text, not as a parsed value.
  EXPECT_EQ(perms.input, R"({"fs":["/x"]})");
}

// The three questions differ in what permits free text: the first has options only, the second has
// none, and the third has an option plus the isOther flag.
TEST(QuestionsTest, RequestAndAnswers) {
  UserInputParams p;
  ASSERT_THAT(base::json::Unmarshal(R"({"itemId":"q1","questions":[
      {"id":"a","header":"Color","question":"Which?","options":[{"label":"red","description":"warm"}]},
      {"id":"b","question":"Name?","isSecret":true},
      {"id":"c","question":"More?","isOther":true,"options":[{"label":"x"}]}]})",
                                    p),
              base::testing::IsOk());
  // The id carries its own quotation marks and must come through unchanged, so a reply can name
  // the request exactly as it arrived.
  invokers::QuestionRequest r = QuestionRequestOf("\"req-1\"", p);
  EXPECT_EQ(r.id, "\"req-1\"");
  EXPECT_EQ(r.tool_call_id, "q1");
  // Fatal, because the checks below index the questions.
  ASSERT_EQ(r.questions.size(), 3u);
  EXPECT_EQ(r.questions[0].header, "Color");
  EXPECT_EQ(r.questions[0].text, "Which?");
  EXPECT_EQ(r.questions[0].options[0].description, "warm");
  EXPECT_FALSE(r.questions[0].allow_other);
  EXPECT_TRUE(r.questions[1].allow_other);  // no options: free text
  EXPECT_TRUE(r.questions[1].secret);
  EXPECT_TRUE(r.questions[2].allow_other);
  // QuestionRequestOf never sets this field, so the default has to be false.
  EXPECT_FALSE(r.questions[2].multi_select);

  invokers::QuestionReply reply;
  // Question "a" is answered twice and "blue" replaces "red"; "b" has free text that comes out
  // trimmed to "Ada"; "c" is only spaces and gets no entry.
  reply.answers = {{"a", {"red"}, ""}, {"b", {}, "  Ada  "}, {"c", {}, "   "}, {"a", {"blue"}, ""}};
  EXPECT_EQ(Text(QuestionAnswers(&reply)), R"({"answers":{"a":{"answers":["blue"]},"b":{"answers":["Ada"]}}})");
  // When every answer is blank the table is empty but still present.
  invokers::QuestionReply blank;
  blank.answers = {{"c", {}, " "}};
  EXPECT_EQ(Text(QuestionAnswers(&blank)), R"({"answers":{}})");
  // The answers are still in the reply, so this shows that dismissal alone discards them.
  reply.dismissed = true;
  EXPECT_EQ(Text(QuestionAnswers(&reply)), R"({"answers":{}})");
  // A null reply is valid input and gives the same empty table.
  EXPECT_EQ(Text(QuestionAnswers(nullptr)), R"({"answers":{}})");
}

}  // namespace
}  // namespace platform::codex
