#include "domain/providers/signins.h"

#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/providers/clis/gate.h"
#include "domain/providers/internal.h"

namespace domain::providers {

namespace invokers = platform::invokers;
using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptLimit = 600s;
constexpr std::string_view kGone = "This sign-in is no longer available. Start again";
constexpr std::string_view kStepFinished = "This sign-in step has finished. Wait for the current step or start again";
constexpr std::string_view kBadReply = "Enter a value of no more than 16,384 characters";

}  // namespace

// Every field but the context, the display name and the done signal is guarded by SignIns::mu_.
struct SignIns::Attempt {
  SignInState state;
  std::string display_name;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Notification done;
  std::shared_ptr<Answer> reply;  // set while a question waits
};

// The one answer to one question (a queue of capacity one).
struct SignIns::Answer {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<std::string> value GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
};

SignIns::~SignIns() {
  (void)Shutdown(base::Duration(0));
  workers_.JoinAll();
}

base::Result<SignInState> SignIns::Start(const std::string& display_name, const std::string& provider, Run run,
                                         std::function<void()> after) {
  auto attempt = std::make_shared<Attempt>();
  SignInState first;
  {
    base::MutexLock lock(mu_);
    if (closed_ || (current_ && current_->state.status == kSignInRunning)) return clis::kErrCLIBusy;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAttemptLimit, clock_);
    attempt->ctx = ctx;
    attempt->cancel = cancel;
    attempt->display_name = display_name;
    attempt->state.id = NewUUID();
    attempt->state.revision = 1;
    attempt->state.provider = provider;
    attempt->state.status = std::string(kSignInRunning);
    attempt->state.message = "Starting " + display_name + " sign-in\u2026";
    current_ = attempt;
    first = attempt->state;
  }
  workers_.Start("sign-in", [this, attempt, run = std::move(run), after = std::move(after)]() mutable {
    Work(std::move(attempt), std::move(run), std::move(after));
  });
  return first;
}

void SignIns::Work(std::shared_ptr<Attempt> attempt, Run run, std::function<void()> after) {
  invokers::SignInInteraction io;
  io.notify = [this, attempt](const invokers::SignInNotice& notice) { Notify(attempt, notice); };
  io.prompt = [this, attempt](const base::Context& ctx, const invokers::SignInPrompt& prompt) {
    return Prompt(attempt, ctx, prompt);
  };
  base::Error err;
  try {
    err = run(attempt->ctx, io);
  } catch (const std::exception& e) {
    base::log::Printf("providers: {} sign-in failed: {}", attempt->display_name, e.what());
    err = base::Error::New("Sign-in stopped unexpectedly. Try again.");
  }
  try {
    if (after) after();
  } catch (const std::exception& e) {
    base::log::Printf("providers: finish {} sign-in: {}", attempt->display_name, e.what());
  }
  {
    base::MutexLock lock(mu_);
    SignInState& s = attempt->state;
    s.prompt.reset();
    s.prompt_id.clear();
    attempt->reply.reset();
    s.url.clear();
    s.code.clear();
    ++s.revision;
    base::Error ended = attempt->ctx.Err();
    if (base::Is(ended, base::kErrCanceled)) {
      s.status = std::string(kSignInCanceled);
      s.message = "Sign-in canceled. Credentials already saved by " + attempt->display_name + " are kept.";
    } else if (base::Is(ended, base::kErrDeadlineExceeded)) {
      s.status = std::string(kSignInFailed);
      s.message = "Sign-in timed out. Try again.";
    } else if (err) {
      s.status = std::string(kSignInFailed);
      s.message = err.Message();
    } else {
      s.status = std::string(kSignInSucceeded);
      if (s.message.empty()) s.message = "Connected to " + attempt->display_name + ".";
    }
  }
  attempt->cancel();
  attempt->done.Notify();
}

void SignIns::Notify(const std::shared_ptr<Attempt>& attempt, const invokers::SignInNotice& notice) {
  base::MutexLock lock(mu_);
  SignInState& s = attempt->state;
  s.message = notice.message;
  if (!notice.warning.empty()) s.warning = notice.warning;
  if (!notice.url.empty()) {
    s.url = notice.url;
    s.code = notice.code;
  }
  ++s.revision;
}

base::Result<std::string> SignIns::Prompt(const std::shared_ptr<Attempt>& attempt, const base::Context& ctx,
                                          const invokers::SignInPrompt& prompt) {
  if (base::Error err = ctx.Err()) return err;
  auto answer = std::make_shared<Answer>();
  std::string prompt_id = NewUUID();
  {
    base::MutexLock lock(mu_);
    attempt->state.prompt = prompt;
    attempt->state.prompt_id = prompt_id;
    attempt->reply = answer;
    ++attempt->state.revision;
  }
  base::Result<std::string> out = std::string();
  {
    base::DoneCallback on_end = ctx.done().OnDone([answer] {
      base::MutexLock lock(answer->mu);
      answer->ended = true;
      answer->cv.SignalAll();
    });
    base::MutexLock lock(answer->mu);
    while (!answer->value && !answer->ended) answer->cv.Wait(answer->mu);
    if (answer->value) {
      out = *answer->value;
    } else {
      out = ctx.Err();
    }
  }
  {
    base::MutexLock lock(mu_);
    if (attempt->state.prompt_id == prompt_id) {
      attempt->state.prompt.reset();
      attempt->state.prompt_id.clear();
      attempt->reply.reset();
      ++attempt->state.revision;
    }
  }
  return out;
}

base::Result<SignInState> SignIns::Get(const std::string& id) const {
  base::MutexLock lock(mu_);
  if (!current_ || current_->state.id != id) return base::Error::New(std::string(kGone));
  return current_->state;
}

base::Error SignIns::Reply(const std::string& id, const std::string& prompt_id, const std::string& value) {
  base::MutexLock lock(mu_);
  const std::shared_ptr<Attempt>& a = current_;
  if (!a || a->state.id != id || a->ctx.Err() || !a->reply || a->state.prompt_id.empty() ||
      a->state.prompt_id != prompt_id) {
    return base::Error::New(std::string(kStepFinished));
  }
  if (base::strings::TrimSpace(value).empty() || value.size() > kMaxSignInReply) {
    return base::Error::New(std::string(kBadReply));
  }
  {
    base::MutexLock answer_lock(a->reply->mu);
    a->reply->value = value;
    a->reply->cv.SignalAll();
  }
  a->state.prompt.reset();
  a->state.prompt_id.clear();
  a->reply.reset();
  ++a->state.revision;
  return {};
}

void SignIns::Cancel(const std::string& id) {
  std::shared_ptr<Attempt> a;
  {
    base::MutexLock lock(mu_);
    if (!current_ || current_->state.id != id) return;
    a = current_;
  }
  a->cancel();
  a->done.Wait();
}

bool SignIns::Shutdown(base::Duration limit) {
  std::shared_ptr<Attempt> a;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    a = current_;
  }
  if (!a) return true;
  a->cancel();
  return a->done.WaitFor(limit);
}

}  // namespace domain::providers
