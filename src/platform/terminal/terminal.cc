#include "platform/terminal/terminal.h"

#include <algorithm>

#include "base/format.h"
#include "base/process/process.h"
#include "base/result.h"
#include "base/strings.h"

namespace platform::terminal {

namespace {

namespace process = base::process;

constexpr std::string_view kPrograms[] = {
    "gnome-terminal", "konsole", "xfce4-terminal", "kitty", "alacritty", "x-terminal-emulator", "xterm",
};

// A terminal is a separate desktop program: it gets our environment and folder, no streams
// of ours, and a session of its own so that nothing aimed at our process group reaches it; it
// stays open when we end.
// Its status is collected in the background, so it never lingers as a zombie.
base::Error StartDetached(std::string path, std::vector<std::string> args) {
  process::Command cmd;
  cmd.path = std::move(path);
  cmd.args = std::move(args);
  cmd.env = process::CurrentEnviron();
  cmd.isolation = process::Isolation::kSession;
  cmd.outlives_program = true;
  std::unique_ptr<process::Child> child = TRY(process::Start(std::move(cmd)));
  process::Child::Detach(std::move(child));
  return {};
}

}  // namespace

std::span<const std::string_view> TerminalPrograms() { return kPrograms; }

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::vector<std::string> TerminalArgs(std::string_view program, std::string_view command) {
  std::string c(command);
  if (program == "gnome-terminal") return {"--", "bash", "-lc", c};
  // xfce4-terminal takes one command line, so only here the command needs quoting.
  if (program == "xfce4-terminal") return {"--command", "bash -lc " + ShellQuote(command)};
  if (program == "kitty") return {"bash", "-lc", c};
  return {"-e", "bash", "-lc", c};
}

Launcher::Launcher(InstallationLookup lookup) : lookup_(std::move(lookup)) {}

std::optional<std::string> Launcher::Find(std::string_view program) const {
  // Started by name on our own PATH; a terminal that only the login-shell PATH has is started
  // by the path the installation lookup found, so what Available reports is what Open starts.
  if (process::LookPath(program).ok()) return std::string(program);
  return lookup_ ? lookup_(program) : std::nullopt;
}

base::Error Launcher::Open(std::string_view command) const {
  std::string_view trimmed = base::strings::TrimSpace(command);
  if (trimmed.empty()) return base::Errorf("setup/terminal: empty command");
  for (std::string_view program : kPrograms) {
    std::optional<std::string> path = Find(program);
    if (path) return StartDetached(std::move(*path), TerminalArgs(program, trimmed));
  }
  std::string tried;
  for (std::string_view program : kPrograms) tried += (tried.empty() ? "" : ", ") + std::string(program);
  return base::Errorf("setup/terminal: no supported Linux terminal found ({})", tried);
}

base::Error Launcher::OpenShell() const {
  for (std::string_view program : kPrograms) {
    std::optional<std::string> path = Find(program);
    if (path) return StartDetached(std::move(*path), {});
  }
  return base::Errorf("could not open a terminal; open one yourself and paste the command");
}

bool Launcher::Available() const {
  return std::any_of(std::begin(kPrograms), std::end(kPrograms),
                     [&](std::string_view program) { return Find(program).has_value(); });
}

}  // namespace platform::terminal
