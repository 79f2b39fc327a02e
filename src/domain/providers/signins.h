#pragma once
// The one assisted sign-in attempt the process may run at a time. The adapter's sign-in flow
// runs on a worker of its own and reports through two callbacks: notices (progress, a
// verification address with its one-time code, warnings) and questions (such as an API key),
// whose answers come from the UI through Reply. The UI follows the attempt by polling Get;
// `revision` tells it whether anything changed. An attempt ends by itself after 600 s.
//
// The answer to a question is handed to the adapter and kept nowhere else: not in the state,
// not in a log, not in an error text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/invokers/contract.h"

namespace domain::providers {

inline constexpr std::string_view kSignInRunning = "running";
inline constexpr std::string_view kSignInSucceeded = "succeeded";
inline constexpr std::string_view kSignInFailed = "failed";
inline constexpr std::string_view kSignInCanceled = "canceled";

// The longest answer a question takes, in bytes.
inline constexpr size_t kMaxSignInReply = 16384;

struct SignInState {
  std::string id;  // a random UUID
  int64_t revision = 0;
  std::string provider;  // empty for a CLI that signs in as a whole
  std::string status;
  std::string message;
  std::string warning;
  std::string url;
  std::string code;
  std::string prompt_id;
  std::optional<platform::invokers::SignInPrompt> prompt;
};
TW_JSON_FIELDS(SignInState, base::json::Field("id", &SignInState::id),
               base::json::Field("revision", &SignInState::revision),
               base::json::Field("provider", &SignInState::provider), base::json::Field("status", &SignInState::status),
               base::json::Field("message", &SignInState::message),
               base::json::OmitEmpty("warning", &SignInState::warning), base::json::OmitEmpty("url", &SignInState::url),
               base::json::OmitEmpty("code", &SignInState::code),
               base::json::OmitEmpty("promptID", &SignInState::prompt_id),
               base::json::OmitEmpty("prompt", &SignInState::prompt))

class SignIns {
 public:
  // The flow of one attempt: asks through `io`, ends with its error (none on success).
  using Run = std::function<base::Error(const base::Context& ctx, const platform::invokers::SignInInteraction& io)>;

  // The 600 s limit runs on `clock`.
  explicit SignIns(base::Clock& clock) : clock_(clock) {}
  // Ends a running attempt and waits for its worker.
  ~SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // Starts an attempt unless one runs (kErrCLIBusy). `after` runs on the worker once the flow
  // returned, before the outcome is set. Returns the first state.
  base::Result<SignInState> Start(const std::string& display_name, const std::string& provider, Run run,
                                  std::function<void()> after) EXCLUDES(mu_);
  // A copy of the attempt's state: "This sign-in is no longer available. Start again".
  base::Result<SignInState> Get(const std::string& id) const EXCLUDES(mu_);
  // Answers the waiting question: "This sign-in step has finished. Wait for the current step
  // or start again", "Enter a value of no more than 16,384 characters".
  base::Error Reply(const std::string& id, const std::string& prompt_id, const std::string& value) EXCLUDES(mu_);
  // Ends the attempt with that id and returns once its worker has finished; any other id is
  // ignored.
  void Cancel(const std::string& id) EXCLUDES(mu_);
  // No attempt starts afterwards; ends the running one. True when none ran or it finished
  // within `limit`.
  bool Shutdown(base::Duration limit) EXCLUDES(mu_);

 private:
  struct Attempt;
  struct Answer;

  void Work(std::shared_ptr<Attempt> attempt, Run run, std::function<void()> after) EXCLUDES(mu_);
  void Notify(const std::shared_ptr<Attempt>& attempt, const platform::invokers::SignInNotice& notice) EXCLUDES(mu_);
  base::Result<std::string> Prompt(const std::shared_ptr<Attempt>& attempt, const base::Context& ctx,
                                   const platform::invokers::SignInPrompt& prompt) EXCLUDES(mu_);

  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::shared_ptr<Attempt> current_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::ThreadGroup workers_;
};

}  // namespace domain::providers
