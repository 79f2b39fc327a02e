#include "platform/pi/inspect.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/sync.h"
#include "platform/filestore/filestore.h"
#include "platform/invokers/cli.h"
#include "platform/pi/turn_files.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;

// One retirement at a time in the whole program; a waiter gives up when its context ends.
class RetirementLock {
 public:
  base::Error Acquire(const base::Context& ctx) {
    // Registered before the lock is taken: the callback runs at once when ctx already ended,
    // and it takes the lock itself.
    base::DoneCallback wake = ctx.done().OnDone([this] {
      base::MutexLock l(mu_);
      cv_.SignalAll();
    });
    base::MutexLock l(mu_);
    while (held_ && !ctx.Err()) cv_.Wait(mu_);
    if (held_) return ctx.Err();
    held_ = true;
    return {};
  }
  void Release() {
    {
      base::MutexLock l(mu_);
      held_ = false;
    }
    cv_.SignalAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

RetirementLock& Retirements() {
  static base::NoDestructor<RetirementLock> lock;
  return *lock;
}

struct PackageSettings {
  std::vector<base::json::Value> packages;
};
TW_JSON_FIELDS(PackageSettings, base::json::Field("Packages", &PackageSettings::packages))

struct PackageEntry {
  std::string source;
};
TW_JSON_FIELDS(PackageEntry, base::json::Field("Source", &PackageEntry::source))

// Absent is (false, nil); other failures of the look are returned.
base::Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Errno("stat", path, errno);
}

base::Error Check(base::Error e) { return base::Wrapf(e, "pi: check Tarnwick's previous tool setup: {}", e); }

}  // namespace

base::Result<base::process::Command> InspectionCommand(const std::string& executable, std::vector<std::string> args,
                                                       const std::map<std::string, std::string>& overrides) {
  base::process::Command cmd;
  cmd.path = executable;
  cmd.args = std::move(args);
  cmd.env = TRY(ManagedEnv(overrides));
  cmd.stdin_mode = base::process::Stdio::Null();
  cmd.stdout_mode = base::process::Stdio::Null();
  cmd.stderr_mode = base::process::Stdio::Null();
  invokers::ManageProcessGroup(cmd);
  return cmd;
}

size_t BoundedOutput::Write(std::string_view data) {
  if (data_.size() < limit_) data_.append(data.substr(0, limit_ - data_.size()));
  return data.size();
}

base::Result<std::unique_ptr<PipedChild>> PipedChild::Start(const base::Context& ctx, base::process::Command cmd,
                                                            base::Duration wait_delay, Sink on_stderr) {
  cmd.stdin_mode = base::process::Stdio::Pipe();
  cmd.stdout_mode = base::process::Stdio::Pipe();
  if (on_stderr) cmd.stderr_mode = base::process::Stdio::Pipe();
  std::unique_ptr<PipedChild> p(new PipedChild());
  p->child_ = TRY(base::process::Start(ctx, std::move(cmd)));
  p->wait_delay_ = wait_delay;
  p->in_ = p->child_->TakeStdin();
  p->out_ = p->child_->TakeStdout();
  PipedChild* self = p.get();
  if (on_stderr) {
    p->err_ = p->child_->TakeStderr();
    p->stderr_thread_ = base::Thread("pi-stderr", [self, sink = std::move(on_stderr)] {
      std::array<char, 16384> buf;
      while (true) {
        base::Result<size_t> n = self->err_->Read(buf);
        if (!n.ok()) break;
        sink(std::string_view(buf.data(), *n));
      }
      self->stderr_done_.Notify();
    });
  } else {
    p->stderr_done_.Notify();
  }
  p->watchdog_ = base::Thread("pi-watchdog", [self] {
    self->child_->Wait();
    // Output still open this long after the exit belongs to a process that outlived Pi.
    auto deadline = std::chrono::steady_clock::now() + self->wait_delay_;
    bool out_ok = self->stdout_done_.WaitFor(deadline - std::chrono::steady_clock::now());
    bool err_ok = self->stderr_done_.WaitFor(deadline - std::chrono::steady_clock::now());
    if (!out_ok) self->out_->Interrupt();
    if (!err_ok && self->err_) self->err_->Interrupt();
  });
  return p;
}

base::Error PipedChild::CloseStdin() {
  if (stdin_closed_) return {};
  stdin_closed_ = true;
  return in_->Close();
}

base::process::ExitStatus PipedChild::Finish() {
  if (status_) return *status_;
  (void)CloseStdin();
  StdoutDone();
  status_ = child_->Wait();
  stderr_thread_.Join();
  watchdog_.Join();
  return *status_;
}

PipedChild::~PipedChild() {
  if (child_) Finish();
}

base::Result<bool> LegacyMCPAdapterInstalled(const std::string& home) {
  if (TRY(Exists(home + "/npm/node_modules/pi-mcp-adapter"))) return true;
  base::Result<std::string> text = filestore::ReadWholeFile(home + "/settings.json");
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return false;
    return text.error();
  }
  PackageSettings settings;
  if (base::Error e = base::json::Unmarshal(*text, settings)) return base::Wrapf(e, "read Pi package settings: {}", e);
  for (const base::json::Value& entry : settings.packages) {
    std::string source;
    if (entry.is_string()) {
      source = entry.as_string();
    } else {
      PackageEntry object;
      if (base::Error e = base::json::Decode(entry, object)) return base::Wrapf(e, "read Pi package source: {}", e);
      source = object.source;
    }
    if (source == kLegacyAdapterSource) return true;
  }
  return false;
}

base::Error RetireLegacyMCPAdapter(const base::Context& ctx, const std::string& executable, base::Clock& clock) {
  std::string home = TRY(ManagedHome());
  auto [rctx, cancel] = base::WithTimeout(ctx, 120s, clock);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  TRY(Retirements().Acquire(rctx));
  struct Release {
    ~Release() { Retirements().Release(); }
  } release;
  TRY(rctx.Err());

  std::string marker = home + "/" + std::string(kLegacyMarker);
  base::Result<bool> has_marker = Exists(marker);
  if (!has_marker.ok()) return Check(has_marker.error());
  base::Result<bool> installed = LegacyMCPAdapterInstalled(home);
  if (!installed.ok()) return Check(installed.error());
  if (!*has_marker && !*installed) return {};

  base::Error run_err;
  base::Result<base::process::Command> cmd =
      InspectionCommand(executable, {"remove", std::string(kLegacyAdapterSource)});
  if (!cmd.ok()) {
    run_err = cmd.error();
  } else {
    cmd->dir = home;
    cmd->env.push_back("PI_OFFLINE=1");
    base::Result<base::process::RunResult> run = base::process::Run(rctx, std::move(*cmd));
    run_err = run.ok() ? run->status.Err() : run.error();
  }
  if (base::Error e = rctx.Err()) {
    return base::Wrapf(e, "pi: Tarnwick's tool setup update was interrupted; retry the turn: {}", e);
  }
  base::Result<bool> still = LegacyMCPAdapterInstalled(home);
  if (!still.ok() || *still) {
    base::Error cause = base::Join(run_err, still.ok() ? base::Error() : still.error());
    if (!cause) cause = base::Error::New("the package is still installed");
    return base::Wrapf(cause,
                       "pi: Tarnwick could not remove the MCP extension it previously installed for Pi. Check the "
                       "Pi installation in Settings, then retry the turn: {}",
                       cause);
  }
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    base::Error e = base::Errno("remove", marker, errno);
    return base::Wrapf(e, "pi: retain Tarnwick's tool setup update: {}", e);
  }
  return {};
}

}  // namespace platform::pi
