/*
 * Pins the exact texts and the classes of the invoker errors, along with the duration format those
 * texts embed. The class tests feed in both typed errors and plain text, bare and wrapped, to show
 * which classes can be found by phrase and which need a node in the chain. The ExitError table
 * then checks the whole path: a run's outcome goes in, and the resulting text, sentinel and retry
 * details are compared.
 */
#include "platform/invokers/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "base/process/process.h"
#include "base/testing/matchers.h"
#include "platform/invokers/text.h"

namespace platform::invokers {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::ErrorText;

// Once a larger unit is printed the smaller ones follow even at zero, so 2h gives "2h0m0s", while
// a value under one second uses a single smaller unit with a fraction. The microsecond case
// expects the UTF-8 bytes of the micro sign. INT64_MIN is the edge case for the sign: its
// magnitude does not fit in a signed 64-bit integer, so simply negating it would overflow.
TEST(FormatDurationTest, CompactUnits) {
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {10min, "10m0s"},
      {1h + 1s, "1h0m1s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1250us, "1.25ms"},
      {-1500ms, "-1.5s"},
      {61s + 100ms, "1m1.1s"},
      {base::Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The mixed-case texts prove that matching ignores case. The last two cases contain no sign-in
// phrase, so only the AuthenticationError node can make them true, once directly and once beneath
// a wrap.
TEST(ClassTest, AuthErrors) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error(), false},
      {base::Error::New("failed: Please Run /login to continue"), true},
      {base::Error::New("HTTP 401 Unauthorized"), true},
      {base::Error::New("codex LOGIN required"), true},
      {base::Error::New("exit status 1"), false},
      {base::Error::Make<AuthenticationError>("openrouter", base::Error::New("no phrase at all")), true},
      {base::Wrap(base::Error::Make<AuthenticationError>("", base::Error::New("x")), "outer"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAuthError(c.err), c.want) << c.err.Message();

  base::Error inner = base::Error::New("bad key");
  base::Error auth = base::Wrap(base::Error::Make<AuthenticationError>("openrouter", inner), "pi");
  EXPECT_EQ(auth.Message(), "pi: bad key");
  EXPECT_EQ(AuthErrorProvider(auth), "openrouter");
  // A sign-in failure known only by its text has no provider, so an empty result does not mean
  // that IsAuthError is false.
  EXPECT_EQ(AuthErrorProvider(base::Error::New("run /login")), "");
}

TEST(ClassTest, BinaryMissingAndContextOverflow) {
  EXPECT_FALSE(IsBinaryMissingError(base::Error()));
  // This error is plain text without the process sentinel, so it exercises the fallback on the
  // lowered message.
  EXPECT_TRUE(IsBinaryMissingError(base::Error::New("exec: \"claude\": Executable File Not Found in $PATH")));
  EXPECT_FALSE(IsBinaryMissingError(base::Error::New("permission denied")));
  EXPECT_TRUE(IsContextOverflowMessage("Error: Prompt Is Too Long: 210000 tokens"));
  EXPECT_TRUE(IsContextOverflowMessage("Codex ran out of room in the model's context window."));
  EXPECT_TRUE(IsContextOverflowMessage("code=CONTEXT_LENGTH_EXCEEDED"));
  // Mentioning the context window is not enough; the text must contain one of the full overflow
  // phrases.
  EXPECT_FALSE(IsContextOverflowMessage("context window is large"));
}

TEST(ClassTest, SessionRecords) {
  base::Error missing = base::Error::Make<SessionMissingError>("s-1", base::Error::New("no conversation found"));
  EXPECT_THAT(missing, ErrorText("no conversation found"));
  // The wrapper is a temporary that ends with this statement. The pointer stays valid because
  // `missing` still holds the node it points to.
  const auto* m = base::As<SessionMissingError>(base::Wrap(missing, "x"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->session_id(), "s-1");

  auto done = std::make_shared<base::Notification>();
  base::Error busy = base::Error::Make<SessionBusyError>(done);
  EXPECT_THAT(busy, ErrorText("provider session is still running or stopping"));
  EXPECT_THAT(busy, ErrorIs(&kErrSessionBusy));
  // The same notification must come back, not an equal one, since a caller waits on it for the
  // session to become free.
  EXPECT_EQ(base::As<SessionBusyError>(busy)->done(), done);
}

TEST(RetryTest, RecordMessageAndDetails) {
  base::Error padded = base::Error::Make<RetryableInterruptionError>("  Overloaded \n", 90s);
  EXPECT_THAT(padded, ErrorText("Overloaded (retry after 1m30s)"));
  EXPECT_THAT(padded, ErrorIs(&kErrRetryableInterruption));
  // The added "task" prefix must not show up in the details, which are formatted from the retry
  // node alone.
  auto d = RetryableInterruptionDetails(base::Wrap(padded, "task"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "Overloaded (retry after 1m30s)");
  EXPECT_EQ(d->retry_after, 90s);

  // An empty message falls back on the sentinel's text, and a zero delay adds no suffix.
  EXPECT_THAT(base::Error::Make<RetryableInterruptionError>("", 0s), ErrorText("retryable provider interruption"));

  // With only the sentinel in the chain there is no retry node to format, so the details keep the
  // full text, including the "codex" prefix.
  base::Error wrapped = base::Wrap(kErrRetryableInterruption, "codex");
  d = RetryableInterruptionDetails(wrapped);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->message, "codex: retryable provider interruption");
  EXPECT_EQ(d->retry_after, 0s);

  EXPECT_FALSE(RetryableInterruptionDetails(base::Error()));
  EXPECT_FALSE(RetryableInterruptionDetails(base::Error::New("rate limit")));  // text alone is no class

  base::Error cause = base::Error::New("http 429");
  base::Error with_cause = base::Error::Make<RetryableInterruptionError>("slow down", 0s, cause);
  // Comparing nodes checks identity: another error with the same text would not pass.
  EXPECT_EQ(base::As<RetryableInterruptionError>(with_cause)->err().node(), cause.node());
}

TEST(ExitErrorTest, Table) {
  auto [dead, cancel_dead] = base::WithCancel(base::Context::Background());
  base::Error status1 = base::Error::New("exit status 1");
  // The deadline is wrapped so that ExitError has to search the chain for it; the "turn" prefix
  // then appears in the expected time-out text.
  base::Error deadline = base::Wrap(base::kErrDeadlineExceeded, "turn");
  struct Case {
    std::string name, message, stderr_text;
    base::Error err, ctx_err;
    std::string want;
    // Null means that the row checks no sentinel, not that the chain must be free of them.
    const base::Sentinel* is;
    bool retryable;
  } cases[] = {
      {"claude", "", "  oops\n", status1, {}, "invokers/claude: exit status 1 (stderr: oops)", nullptr, false},
      {"claude", "", "", status1, {}, "invokers/claude: exit status 1 (stderr: )", nullptr, false},
      {"codex", "", "ignored", status1, deadline,
       "invokers/codex: timed out after 10m0s: turn: context deadline exceeded (exit status 1)",
       &base::kErrDeadlineExceeded, false},
      // A cancelled (not timed-out) run is reported with its standard error.
      {"pi", "", "bye", status1, base::kErrCanceled, "invokers/pi: exit status 1 (stderr: bye)", nullptr, false},
      // The CLI's own message wins over a time-out.
      {"claude", "PROMPT is too long: 300000 tokens", "", status1, deadline,
       "invokers/claude: context window exceeded: PROMPT is too long: 300000 tokens (exit status 1)",
       &kErrContextWindowExceeded, false},
      {"claude",
       "API Error 429",
       "",
       status1,
       {},
       "invokers/claude: API Error 429 (exit status 1)",
       &kErrRetryableInterruption,
       true},
      {"claude",
       "Not logged in; rate limit reached",
       "",
       status1,
       {},
       "invokers/claude: Not logged in; rate limit reached (exit status 1)",
       &kErrRetryableInterruption,
       true},
      {"pi", "model not found", "", status1, {}, "invokers/pi: model not found (exit status 1)", nullptr, false},
  };
  for (const Case& c : cases) {
    // The ten-minute limit is passed for every row but shows up, as "10m0s", only in the row that
    // reports a time-out.
    base::Error e = ExitError(c.name, c.err, c.message, c.stderr_text, 10min, c.ctx_err);
    EXPECT_THAT(e, ErrorText(c.want));
    if (c.is) {
      EXPECT_THAT(e, ErrorIs(c.is));
    }
    auto d = RetryableInterruptionDetails(e);
    EXPECT_EQ(d.has_value(), c.retryable) << c.want;
    if (d) {
      // The details equal the whole error text because ExitError puts the "invokers/..." prefix
      // inside the retry node's own message, and the outer CLIMessageError adds nothing. The delay
      // is zero since ExitError does not read one from the message.
      EXPECT_EQ(d->message, c.want);
      EXPECT_EQ(d->retry_after, 0s);
    }
  }
  // A plain CLI message does not wrap the run error; the stderr form does.
  EXPECT_FALSE(base::Is(ExitError("pi", base::kErrEOF, "boom", "", 0s, {}), base::kErrEOF));
  EXPECT_TRUE(base::Is(ExitError("pi", base::kErrEOF, "", "", 0s, {}), base::kErrEOF));
  // The exit status is kept in both forms: it is what a person is told ended the CLI.
  for (std::string_view message : {"boom", ""}) {
    // A real exit status is needed here, as the "exit status 1" text used above has no ExitError
    // node to find. "boom" takes the branch for plain messages and "" the standard error form. The
    // result is kept in a variable because `exit` points into it.
    base::Error error = ExitError("pi", base::process::ExitStatus::Exited(1).Err(), message, "", 0s, {});
    const auto* exit = base::As<base::process::ExitError>(error);
    ASSERT_NE(exit, nullptr) << message;
    EXPECT_EQ(exit->status().code(), 1);
  }
  // Sign-in is not tested by ExitError, but the class test still sees the phrase.
  EXPECT_TRUE(IsAuthError(ExitError("claude", status1, "Not logged in; rate limit reached", "", 0s, {})));
}

}  // namespace
}  // namespace platform::invokers
