/*
 * Turns the outcome of a failed CLI run into a classified error, and recovers that class from an
 * error chain later. ExitError picks the class by searching the CLI's message for known phrases,
 * then wraps the result so that the message can still be shown alone. The class tests look for a
 * typed node or sentinel in the chain; those for sign-in and a missing executable then fall back
 * on the text. Phrase entries must be lower case, because they are compared with lowered text.
 */
#include "platform/invokers/errors.h"

#include <array>

#include "base/context.h"
#include "base/format.h"
#include "base/process/process.h"
#include "platform/invokers/text.h"

namespace platform::invokers {
namespace {

constexpr std::array<std::string_view, 16> kSignInPhrases = {
    "run /login",
    "please log in",
    "please sign in",
    "not logged in",
    "not signed in",
    "refresh token was revoked",
    "log out and sign in again",
    "failed to authenticate",
    "oauth session expired",
    "authentication failed",
    "401 unauthorized",
    "not authenticated",
    "invalid credentials",
    "missing credentials",
    "no credentials",
    "codex login",
};

constexpr std::array<std::string_view, 10> kRetryablePhrases = {
    "rate limit",        "rate_limit",       "429",
    "too many requests", "overloaded",       "temporarily unavailable",
    "try again later",   "please try again", "service unavailable",
    "gateway timeout",
};

constexpr std::array<std::string_view, 3> kContextOverflowPhrases = {
    "prompt is too long",
    "ran out of room in the model's context window",
    "context_length_exceeded",
};

template <size_t N>
bool MatchesPhrase(std::string_view text, const std::array<std::string_view, N>& phrases) {
  // Only this copy is lowered, so callers can still quote the text in its own case. A phrase may
  // sit anywhere in it: "API Error 429" matches "429".
  std::string lower = ToLowerASCII(text);
  for (std::string_view p : phrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void AuthenticationError::Format(std::string& out) const { out += err_.Message(); }

void SessionMissingError::Format(std::string& out) const { out += err_.Message(); }

void CLIMessageError::Format(std::string& out) const { out += err_.Message(); }

void SessionBusyError::Format(std::string& out) const { out += kErrSessionBusy.text(); }

void RetryableInterruptionError::Format(std::string& out) const {
  std::string_view text = TrimSpace(message_);
  // A message of nothing but white space counts as empty, so the error never prints as a blank.
  if (text.empty()) text = kErrRetryableInterruption.text();
  out += text;
  if (retry_after_.count() > 0) {
    out += " (retry after ";
    out += FormatDuration(retry_after_);
    out += ')';
  }
}

std::span<const base::Error> RetryableInterruptionError::Causes() const {
  // The cause is optional here, so an absent one gives an empty span instead of a span over a nil
  // error.
  if (!err_) return {};
  return {&err_, 1};
}

bool IsAuthError(const base::Error& err) {
  if (!err) return false;
  // The type is tested before the text because an AuthenticationError prints only its cause, which
  // need not contain a sign-in phrase.
  if (base::As<AuthenticationError>(err) != nullptr) return true;
  return MatchesPhrase(err.Message(), kSignInPhrases);
}

std::string AuthErrorProvider(const base::Error& err) {
  const auto* a = base::As<AuthenticationError>(err);
  return a ? a->provider() : std::string();
}

bool IsBinaryMissingError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::process::kErrNotFound)) return true;
  return ToLowerASCII(err.Message()).find("executable file not found") != std::string::npos;
}

bool IsContextOverflowMessage(std::string_view text) { return MatchesPhrase(text, kContextOverflowPhrases); }

std::optional<RetryDetails> RetryableInterruptionDetails(const base::Error& err) {
  if (!err) return std::nullopt;
  if (const auto* r = base::As<RetryableInterruptionError>(err)) {
    // Formatting the node itself leaves out prefixes added by outer wraps: "task: Overloaded"
    // yields "Overloaded".
    std::string text;
    r->Format(text);
    return RetryDetails{std::move(text), r->retry_after()};
  }
  // This test must come second: RetryableInterruptionError matches the sentinel too, and its delay
  // would be lost here. A bare sentinel has no delay, so zero stands for unknown.
  if (base::Is(err, kErrRetryableInterruption)) return RetryDetails{err.Message(), base::Duration(0)};
  return std::nullopt;
}

base::Error ExitError(std::string_view name, const base::Error& err, std::string_view message,
                      std::string_view stderr_text, base::Duration timeout, const base::Error& ctx_err) {
  if (message.empty()) {
    // Only a passed deadline counts as a time-out; a cancelled context falls through to the
    // standard error form. The time-out wraps ctx_err and keeps err as text only.
    if (ctx_err && base::Is(ctx_err, base::kErrDeadlineExceeded)) {
      return base::Wrapf(ctx_err, "invokers/{}: timed out after {}: {} ({})", name, FormatDuration(timeout), ctx_err,
                         err);
    }
    return base::Wrapf(err, "invokers/{}: {} (stderr: {})", name, err, TrimSpace(stderr_text));
  }
  base::Error failed;
  // Overflow is tested before the retryable phrases, so "Prompt is too long, please try again" is
  // not classed as retryable.
  if (IsContextOverflowMessage(message)) {
    failed = base::Wrapf(kErrContextWindowExceeded, "invokers/{}: {}: {} ({})", name,
                         base::Error(kErrContextWindowExceeded), message, err);
  } else if (MatchesPhrase(message, kRetryablePhrases)) {
    failed = base::Error::Make<RetryableInterruptionError>(fmt::format("invokers/{}: {} ({})", name, message, err),
                                                           base::Duration(0), err);
  } else if (base::As<base::process::ExitError>(err) != nullptr) {
    // A plain CLI message keeps the run's own error out of the chain, except for the exit
    // status, so that a caller can say what ended the CLI.
    failed = base::Wrapf(err, "invokers/{}: {} ({})", name, message, err);
  } else {
    failed = base::Errorf("invokers/{}: {} ({})", name, message, err);
  }
  // The outer node adds no text of its own. It carries the trimmed CLI message for display, while
  // `failed` stays reachable as its cause for the class tests.
  return base::Error::Make<CLIMessageError>(std::string(TrimSpace(message)), std::move(failed));
}

}  // namespace platform::invokers
