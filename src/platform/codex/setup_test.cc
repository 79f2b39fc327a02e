// Setup plans, the sign-in probe and the device-code sign-in against the fake app-server.

#include "platform/codex/setup.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/codex/invoker.h"
#include "platform/codex/testing/turn_fixture.h"

namespace platform::codex {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::Member;

// Writes a runnable shell script at `path` and hands the path back, so a case can build its
// executable inline. The execute bit is set after the write because the probe test starts the file
// directly.
std::string Exe(const std::string& path, const std::string& body = "exit 0") {
  base::testing::WriteFileOrDie(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Checks one plan per pair of operation and install method. The npm and Homebrew cases expect the
// command to use the tool that lies in the same directory as codex, which is why each pair gets a
// directory of its own.
TEST(SetupPlanTest, ByOperationAndInstallation) {
  TempDir dir;
  std::string npm_codex = Exe(dir.Join("npm/codex"));
  std::string npm = Exe(dir.Join("npm/npm"));
  std::string brew_codex = Exe(dir.Join("brew/codex"));
  std::string brew = Exe(dir.Join("brew/brew"));
  // This directory holds codex but no brew, so the Homebrew update of it has no tool to call and
  // must give no plan.
  std::string bare_brew_codex = Exe(dir.Join("bare/codex"));
  // The shell path holds a space and a single quote on purpose: /bin/it's sh has to come out as
  // '/bin/it'\''s sh' in the command, or the shell would split it or read on past its end.
  const PlanTools tools{"/usr/bin/curl", "/bin/it's sh"};
  // The script runs only once it has come in whole.
  const std::string official =
      "command -v '/usr/bin/curl' >/dev/null || { echo 'curl is not installed (the curl "
      "package provides it)' >&2; exit 97; }; tw_script=$('/usr/bin/curl' -fsSL '" +
      std::string(CodexInstallScriptURL()) + "') || exit 97; printf '%s\\n' \"$tw_script\" | '/bin/it'\\''s sh'";
  // An empty `inst` means that no installation was found: "install" then offers the official
  // script, while "update" offers nothing. A `want` of nullopt expects no plan, which is different
  // from a plan without steps.
  struct Case {
    std::string op;
    invokers::Installation inst;
    std::optional<std::pair<std::string, std::string>> want;  // description, command
  } cases[] = {
      {"install", {}, {{"Install official codex CLI", official}}},
      {"install", {"/x/codex", "/x/codex", "official"}, {{"Install official codex CLI", official}}},
      {"install",
       {npm_codex, npm_codex, "npm"},
       {{"Update npm codex installation", "'" + npm + "' install -g @openai/codex@latest"}}},
      {"install", {"/x/codex", "/x/codex", "unknown"}, std::nullopt},
      {"update",
       {npm_codex, npm_codex, "npm"},
       {{"Update npm codex installation", "'" + npm + "' install -g @openai/codex@latest"}}},
      {"update",
       {brew_codex, brew_codex, "homebrew"},
       {{"Update Homebrew codex installation", "'" + brew + "' upgrade --cask codex"}}},
      {"update", {bare_brew_codex, bare_brew_codex, "homebrew"}, std::nullopt},  // no brew beside it
      {"update", {"/x/codex", "/x/codex", "official"}, {{"Install official codex CLI", official}}},
      {"update", {"/x/codex", "/x/codex", "unknown"}, std::nullopt},
      {"update", {}, std::nullopt},
      {"remove", {npm_codex, npm_codex, "npm"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<invokers::SetupStep>> plan = CodexSetupPlan(c.op, c.inst, tools);
    SCOPED_TRACE(c.op + " " + c.inst.method);
    // This has to be an ASSERT, since the lines after it dereference both optionals; once it
    // holds, testing `plan` alone is enough to skip the cases without one.
    ASSERT_EQ(plan.has_value(), c.want.has_value());
    if (!plan) continue;
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].description, c.want->first);
    EXPECT_EQ((*plan)[0].command, c.want->second);
    EXPECT_FALSE((*plan)[0].needs_sudo);
  }
  // Just the scheme and the tail of the URL are pinned, so a change of host does not break the
  // test.
  EXPECT_TRUE(std::string_view(CodexInstallScriptURL()).starts_with("https://"));
  EXPECT_TRUE(std::string_view(CodexInstallScriptURL()).ends_with("/codex/install.sh"));
}

// The accepted codes touch both length limits: "AB-C" has 4 characters and the run of Z has 32.
// The refused ones step just outside with 3 and 33, or break the alphabet. "ABCDÉ" is 6 bytes in
// UTF-8, within the length limits, so it must fail on its non-ASCII bytes.
TEST(UserCodeTest, Pattern) {
  for (std::string ok : std::vector<std::string>{"AB-C", "abcd", "ABCD-1234", std::string(32, 'Z')})
    EXPECT_TRUE(ValidUserCode(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"ABC", "ABCD EFGH", std::string(33, 'Z'), "ABCD_1234", "ABCDÉ", ""}) {
    EXPECT_FALSE(ValidUserCode(bad)) << bad;
  }
}

// Runs the probe against small shell scripts in place of codex; no app-server is involved. The
// environment callback yields nothing but a PATH.
class ProbeTest : public ::testing::Test {
 protected:
  Invoker Adapter() {
    Options o;
    o.pool = NewServerPool(PoolConfig{
        nullptr,
        [](bool) { return base::Result<std::vector<std::string>>(std::vector<std::string>{"PATH=/usr/bin:/bin"}); },
        nullptr});
    return Invoker(std::move(o));
  }
  TempDir dir;
};

// The answer depends on exit status and text together. Status 1 with "Not logged in" is a plain
// false and not an error, status 0 with some other text is false as well, and status 2 is an error
// that names the command and the status. The first script exits with 9 unless it is called as
// `login status`, which pins the arguments.
TEST_F(ProbeTest, SignInState) {
  struct Case {
    std::string body;
    std::optional<bool> signed_in;
    std::string error;
  } cases[] = {
      {"[ \"$1 $2\" = \"login status\" ] || exit 9; echo 'Logged in using ChatGPT'", true, ""},
      {"echo 'Not logged in' >&2; exit 1", false, ""},
      {"echo 'Please log in first'; exit 0", false, ""},
      {"echo 'config broken' >&2; exit 2", std::nullopt, "codex login status: exit status 2"},
  };
  Invoker inv = Adapter();
  for (const Case& c : cases) {
    // Each case rewrites the same path while the invoker is shared, so an answer remembered by
    // path would carry the first case's true into the second and fail there.
    std::string exe = Exe(dir.Join("codex"), c.body);
    base::Result<bool> got = inv.ProbeAuthentication(base::Context::Background(), exe);
    if (c.signed_in) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.signed_in) << c.body;
    } else {
      EXPECT_THAT(got, ErrorText(c.error)) << c.body;
    }
  }
  // A file that cannot be started gives the error of the start itself, not an exit status and not
  // "signed out".
  EXPECT_THAT(inv.ProbeAuthentication(base::Context::Background(), dir.Join("missing")),
              base::testing::ErrorHasSubstr("fork/exec"));
}

// Runs Authenticate on a second thread while the test thread plays the app-server through a
// FakeSession. A usual test calls SignIn, answers the start request with Started, sends
// completions and then reads the result from the future.
class SignInTest : public testing::TurnFixture {
 protected:
  // The pool and the invoker get the same `counting` clock, so a test can see when a time-out has
  // been armed and then move time itself. `kill` replaces the way the pool kills a child.
  std::shared_ptr<Invoker> Adapter(KillFunc kill = nullptr) {
    Options o;
    o.pool = NewServerPool(PoolConfig{&counting, testing::FakeConfig(fake, &counting).env, std::move(kill)});
    o.clock = &counting;
    return std::make_shared<Invoker>(std::move(o));
  }
  // Authenticate blocks until the attempt ends, so it needs its own thread. The lambda copies what
  // it is given but also uses the fixture through `this`; a future from std::async waits in its
  // destructor, so a test that returns early on an ASSERT still lets the attempt finish before the
  // fixture goes.
  std::future<base::Error> SignIn(std::shared_ptr<Invoker> inv, const base::Context& ctx = base::Context::Background(),
                                  std::string provider = "") {
    invokers::SignInInteraction io;
    // Called during the attempt, on a thread other than the test's, hence the lock. The four
    // fields are joined with bars and empty ones keep their bar: a message alone reads "Connected
    // to Codex.|||".
    io.notify = [this](const invokers::SignInNotice& n) {
      std::lock_guard<std::mutex> l(mu);
      notices.push_back(n.message + "|" + n.url + "|" + n.code + "|" + n.warning);
    };
    return std::async(std::launch::async,
                      [inv, ctx, io, provider, this] { return inv->Authenticate(ctx, fake.binary(), provider, io); });
  }
  // The defaults make a reply that is accepted, so a test spoils one field at a time. An empty
  // `url` selects the expected verification page and therefore cannot stand for an empty URL in
  // the reply. Values are pasted in without escaping and must not contain quotes or backslashes.
  std::string StartReply(const std::string& type = "chatgptDeviceCode", const std::string& login = "L1",
                         std::string url = "", const std::string& code = "ABCD-1234") {
    if (url.empty()) url = std::string(CodexDeviceVerificationURL());
    return R"({"type":")" + type + R"(","loginId":")" + login + R"(","verificationUrl":")" + url + R"(","userCode":")" +
           code + R"("})";
  }
  // The child of the attempt, asked for a device code and given `reply`.
  std::shared_ptr<testing::FakeSession> Started(const std::string& reply) {
    // A null session is passed on instead of being used, so callers must check the result before
    // they send anything.
    std::shared_ptr<testing::FakeSession> s = Session();
    if (!s) return nullptr;
    Value start = s->Expect("account/login/start");
    EXPECT_EQ(Member(start, "params"), R"({"type":"chatgptDeviceCode"})");
    s->Reply(start, reply);
    return s;
  }
  // Returns a copy made under the lock, as the attempt may add a notice while a matcher is still
  // reading.
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> l(mu);
    return notices;
  }

  std::mutex mu;
  std::vector<std::string> notices;
};

// Follows a whole successful attempt: the page and code are shown, the completion for this login
// ends the wait, a second notice confirms it and the child is closed.
TEST_F(SignInTest, Connected) {
  auto done = SignIn(Adapter());
  std::shared_ptr<testing::FakeSession> s = Started(StartReply("chatgptDeviceCode", "L1", "", "AB-C"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  // A failure for another login id must be kept apart from this attempt; if ids were ignored, the
  // test would end with an error here.
  s->Notify("account/login/completed", R"({"loginId":"other","success":false})");
  // The member names differ in case from the usual spelling and still have to be recognised.
  s->Notify("account/login/completed", R"({"LOGINID":"L1","Success":true})");
  EXPECT_THAT(done.get(), IsOk());
  EXPECT_THAT(Notices(), ElementsAre("Open the sign-in page and enter this code.|" +
                                         std::string(CodexDeviceVerificationURL()) + "|AB-C|",
                                     "Connected to Codex.|||"));
  EXPECT_TRUE(s->WaitGone());  // the sign-in child is closed
}

// After a failed completion the child is asked to cancel the same login id. The test answers that
// request before it collects the result.
TEST_F(SignInTest, NotCompletedSendsACancel) {
  auto done = SignIn(Adapter());
  std::shared_ptr<testing::FakeSession> s = Started(StartReply());
  ASSERT_TRUE(s);
  s->Notify("account/login/completed", R"({"loginId":"L1","success":false})");
  Value cancel = s->Expect("account/login/cancel");
  EXPECT_EQ(Member(cancel, "params"), R"({"loginId":"L1"})");
  s->Reply(cancel, "{}");
  EXPECT_THAT(done.get(), ErrorText(kSignInNotCompleted));
}

// Each reply breaks one rule: the type, an id that is too long, empty or not a string, a
// verification URL that differs by a single slash, a code outside the accepted form, or a result
// that is no object.
TEST_F(SignInTest, BadStartReplies) {
  std::string reply_cases[] = {
      StartReply("chatgpt"),
      StartReply("chatgptDeviceCode", std::string(129, 'L')),
      StartReply("chatgptDeviceCode", ""),
      StartReply("chatgptDeviceCode", "L1", std::string(CodexDeviceVerificationURL()) + "/"),
      StartReply("chatgptDeviceCode", "L1", "", "ABCD EFGH"),
      StartReply("chatgptDeviceCode", "L1", "", std::string(33, 'A')),
      R"({"type":"chatgptDeviceCode","loginId":7})",
      "null",
  };
  // One invoker serves the whole loop, so a failed attempt must leave it able to start the next
  // one.
  std::shared_ptr<Invoker> inv = Adapter();
  for (const std::string& reply : reply_cases) {
    auto done = SignIn(inv);
    std::shared_ptr<testing::FakeSession> s = Started(reply);
    ASSERT_TRUE(s);
    EXPECT_THAT(done.get(), ErrorText(kSignInGeneralFailure)) << reply;
    EXPECT_TRUE(s->WaitGone());
  }
  // Nothing from a refused reply may reach the user, neither the page nor the code.
  EXPECT_TRUE(Notices().empty());
  // A refused start asks the user to check their installation and settings.
  auto done = SignIn(inv);
  // An error answer to the start request gives a different text from a malformed result, because
  // here the user can do something about it.
  std::shared_ptr<testing::FakeSession> s = Session();
  ASSERT_TRUE(s);
  s->ReplyError(s->Expect("account/login/start"), -32600, "device code login is disabled");
  EXPECT_THAT(done.get(), ErrorText(kSignInStartFailure));
}

// Completions for other logins take up room too. The ids x0 to x15 fill the 16 places, so the
// success for L1 comes as the seventeenth and is refused, and the attempt fails although its own
// login succeeded.
TEST_F(SignInTest, ASeventeenthCompletionIsRefusedAndEndsTheAttempt) {
  auto done = SignIn(Adapter());
  std::shared_ptr<testing::FakeSession> s = Started(StartReply());
  ASSERT_TRUE(s);
  for (int i = 0; i < 16; ++i) {
    s->Notify("account/login/completed", R"({"loginId":"x)" + std::to_string(i) + R"(","success":true})");
  }
  s->Notify("account/login/completed", R"({"loginId":"L1","success":true})");
  EXPECT_THAT(done.get(), ErrorText(kSignInGeneralFailure));
  EXPECT_TRUE(s->WaitGone());
}

// The bad completions lack `success`, carry an empty login id, or give `success` as a string. Each
// ends the attempt with the general failure instead of being skipped, which would leave the
// attempt waiting.
TEST_F(SignInTest, MalformedCompletionsAndAChildThatExits) {
  for (std::string bad :
       {R"({"loginId":"L1"})", R"({"loginId":"","success":true})", R"({"success":"yes","loginId":"L1"})"}) {
    auto done = SignIn(Adapter());
    std::shared_ptr<testing::FakeSession> s = Started(StartReply());
    ASSERT_TRUE(s);
    s->Notify("account/login/completed", bad);
    EXPECT_THAT(done.get(), ErrorText(kSignInGeneralFailure)) << bad;
  }
  auto done = SignIn(Adapter());
  std::shared_ptr<testing::FakeSession> s = Started(StartReply());
  ASSERT_TRUE(s);
  // The exit status is 0, yet without a completion the end of the child still counts as a failure.
  s->Exit(0);
  EXPECT_THAT(done.get(), ErrorText(kSignInGeneralFailure));
}

// The caller's context has already ended when the cancel request goes out, so that request cannot
// depend on it. The result is the context's own error, not one of the sign-in texts.
TEST_F(SignInTest, CancelledByTheCallerTheCancelRequestStillGoesOut) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = SignIn(Adapter(), ctx);
  std::shared_ptr<testing::FakeSession> s = Started(StartReply());
  ASSERT_TRUE(s);
  // Waiting for the notice makes sure that the start reply was accepted, so there is a login to
  // cancel.
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  cancel();
  s->Reply(s->Expect("account/login/cancel"), "{}");
  EXPECT_THAT(done.get(), ErrorIs(&base::kErrCanceled));
}

// A provider name and an already cancelled context are both turned down early: the count of
// connected children stays 0 after both attempts.
TEST_F(SignInTest, RefusedBeforeAnythingStarts) {
  std::shared_ptr<Invoker> inv = Adapter();
  EXPECT_THAT(SignIn(inv, base::Context::Background(), "openai").get(), ErrorText(kSignInProviderScoped));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(SignIn(inv, ctx).get(), ErrorIs(&base::kErrCanceled));
  EXPECT_EQ(fake.Started(), 0);
}

// A finished turn leaves an idle child in the pool. The sign-in must close that one, and the next
// session to connect is then its own child.
TEST_F(SignInTest, TheSignInRetiresThePooledChildFirst) {
  std::shared_ptr<Invoker> inv = Adapter();
  std::shared_ptr<invokers::Invoker> pinned = inv->WithExecutable(fake.binary());
  auto turn =
      std::async(std::launch::async, [&] { return pinned->Invoke(base::Context::Background(), AgentRequest()); });
  std::shared_ptr<testing::FakeSession> pooled = Session();
  ASSERT_TRUE(pooled);
  Open(*pooled, "th-1", "tu-1");
  Completed(*pooled, "th-1", "tu-1");
  EXPECT_THAT(turn.get().error, IsOk());
  auto done = SignIn(inv);
  EXPECT_TRUE(pooled->WaitGone());
  std::shared_ptr<testing::FakeSession> s = Started(StartReply());
  ASSERT_TRUE(s);
  s->Notify("account/login/completed", R"({"loginId":"L1","success":true})");
  EXPECT_THAT(done.get(), IsOk());
}

// The child ignores the end of its stdin and the kill hook fails, so neither way of stopping it
// works. The login itself succeeded, but the attempt must still report that the child did not
// stop.
TEST_F(SignInTest, AChildThatWillNotStopAfterSuccess) {
  auto done = SignIn(Adapter([](base::process::Child&, int) { return base::Error::New("kill refused"); }));
  std::shared_ptr<testing::FakeSession> s = Started(StartReply());
  ASSERT_TRUE(s);
  s->HoldOnStdinEnd();
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  // Taken before the completion, so that timers armed while closing count from here. With 3 armed
  // now, the loop waits for 4, moves the clock by 5 s, waits for 5 and moves it again. Advancing
  // before a timer is armed would not count towards it.
  int armed = counting.Armed();
  s->Notify("account/login/completed", R"({"loginId":"L1","success":true})");
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return counting.Armed() >= armed + i; }));
    clock.Advance(5s);
  }
  EXPECT_THAT(done.get(), ErrorText(kSignInNotStopped));
}

}  // namespace
}  // namespace platform::codex
