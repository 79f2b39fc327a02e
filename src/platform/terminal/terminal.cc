#include "platform/terminal/terminal.h"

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

base::Error Launcher::Open(std::string_view command) const {
  std::string_view trimmed = base::strings::TrimSpace(command);
  if (trimmed.empty()) return base::Errorf("setup/terminal: empty command");
  for (std::string_view program : kPrograms) {
    std::optional<std::string> found = lookup_ ? lookup_(program) : std::nullopt;
    if (!found) continue;
    // Started by name on our own PATH; a terminal that only the login-shell PATH has is
    // started by the path the lookup found, rather than failing to start what we just
    // reported as available.
    std::string path(program);
    if (!process::LookPath(program).ok()) path = *found;
    return StartDetached(std::move(path), TerminalArgs(program, trimmed));
  }
  return base::Errorf(
      "setup/terminal: no supported Linux terminal found (gnome-terminal, konsole, xfce4-terminal, kitty, "
      "alacritty, x-terminal-emulator, xterm)");
}

base::Error Launcher::OpenShell() const {
  for (std::string_view program : kPrograms) {
    base::Result<std::string> path = process::LookPath(program);
    if (!path.ok()) continue;
    return StartDetached(std::move(path).release_value(), {});
  }
  return base::Errorf("could not open a terminal; open one yourself and paste the command");
}

bool Launcher::Available() const {
  for (std::string_view program : kPrograms) {
    if (process::LookPath(program).ok()) return true;
  }
  return false;
}

}  // namespace platform::terminal
