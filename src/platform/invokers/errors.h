#pragma once
// The classes of failed turns that callers must tell apart: not signed in, rate-limited or
// overloaded (retryable), context window exceeded, session missing or busy, CLI missing.
// The class tests walk the whole error chain.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"

namespace platform::invokers {

inline constexpr base::Sentinel kErrContextWindowExceeded{"context window exceeded"};
inline constexpr base::Sentinel kErrRetryableInterruption{"retryable provider interruption"};
inline constexpr base::Sentinel kErrSessionBusy{"provider session is still running or stopping"};

// The CLI is not signed in for `provider` (may be empty). Its text is the cause's.
class AuthenticationError final : public base::ErrorNode {
 public:
  AuthenticationError(std::string provider, base::Error err) : provider_(std::move(provider)), err_(std::move(err)) {}
  void Format(std::string& out) const override;
  std::span<const base::Error> Causes() const override { return {&err_, 1}; }
  const std::string& provider() const { return provider_; }
  const base::Error& err() const { return err_; }

 private:
  std::string provider_;
  base::Error err_;
};

// The provider was rate-limited or overloaded; the turn may be retried. Counts as
// kErrRetryableInterruption. Text: the trimmed message (or the sentinel's text), plus
// " (retry after 1m30s)" when the delay is known.
class RetryableInterruptionError final : public base::ErrorNode {
 public:
  RetryableInterruptionError(std::string message, base::Duration retry_after, base::Error err = {})
      : message_(std::move(message)), retry_after_(retry_after), err_(std::move(err)) {}
  void Format(std::string& out) const override;
  std::span<const base::Error> Causes() const override;
  bool Matches(const base::Sentinel& s) const override { return &s == &kErrRetryableInterruption; }
  const std::string& message() const { return message_; }
  base::Duration retry_after() const { return retry_after_; }  // <= 0: unknown
  const base::Error& err() const { return err_; }

 private:
  std::string message_;
  base::Duration retry_after_;
  base::Error err_;
};

// A failed run for which the CLI said, in its own words, what went wrong (the error text of its
// result, usually the model server's sentence). Its text is the cause's; `message` is what a
// person is shown.
class CLIMessageError final : public base::ErrorNode {
 public:
  CLIMessageError(std::string message, base::Error err) : message_(std::move(message)), err_(std::move(err)) {}
  void Format(std::string& out) const override;
  std::span<const base::Error> Causes() const override { return {&err_, 1}; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  base::Error err_;
};

// The CLI no longer knows the session to resume. Its text is the cause's.
class SessionMissingError final : public base::ErrorNode {
 public:
  SessionMissingError(std::string session_id, base::Error err)
      : session_id_(std::move(session_id)), err_(std::move(err)) {}
  void Format(std::string& out) const override;
  std::span<const base::Error> Causes() const override { return {&err_, 1}; }
  const std::string& session_id() const { return session_id_; }
  const base::Error& err() const { return err_; }

 private:
  std::string session_id_;
  base::Error err_;
};

// The session is still busy with another turn; `done` is raised once it is free.
// Wraps kErrSessionBusy and has its text.
class SessionBusyError final : public base::ErrorNode {
 public:
  explicit SessionBusyError(std::shared_ptr<base::Notification> done) : done_(std::move(done)) {}
  void Format(std::string& out) const override;
  std::span<const base::Error> Causes() const override { return {&cause_, 1}; }
  const std::shared_ptr<base::Notification>& done() const { return done_; }

 private:
  std::shared_ptr<base::Notification> done_;
  base::Error cause_ = kErrSessionBusy;
};

// True when the chain holds an AuthenticationError or the lowered text names a sign-in
// failure.
bool IsAuthError(const base::Error& err);
// The provider of the first AuthenticationError in the chain, or empty.
std::string AuthErrorProvider(const base::Error& err);
// True when the process starter could not find the executable.
bool IsBinaryMissingError(const base::Error& err);
// True when the text says the prompt no longer fits the model's context window.
bool IsContextOverflowMessage(std::string_view text);

struct RetryDetails {
  std::string message;
  base::Duration retry_after{0};
};
// The retry message and delay of a retryable failure, or nullopt when it is not one.
std::optional<RetryDetails> RetryableInterruptionDetails(const base::Error& err);

// The error of a failed CLI run, for adapter `name`: `err` is the run's own failure,
// `message` the CLI's error text from its output (empty when none), `stderr_text` its
// standard error, `timeout` the turn's limit, `ctx_err` the turn context's error (nil while
// live). The CLI's message wins over a time-out. Always returns an error.
base::Error ExitError(std::string_view name, const base::Error& err, std::string_view message,
                      std::string_view stderr_text, base::Duration timeout, const base::Error& ctx_err);

}  // namespace platform::invokers
