#pragma once
// Opens a terminal emulator of the user's desktop: either running one shell command there
// (through a login bash) or an empty shell. The known terminals are tried in a fixed order.
//
//   platform::terminal::Launcher launcher(find_installation);   // from the composition root
//   base::Error err = launcher.Open("npm install -g some-cli");

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::terminal {

// The provider installation lookup: the path of the first installation of `program` found
// on the captured login-shell PATH (or in the folder its override variable names); nullopt
// when there is none.
using InstallationLookup = std::function<std::optional<std::string>(std::string_view program)>;

// The terminal table, in the order it is tried.
std::span<const std::string_view> TerminalPrograms();
// The arguments that make `program` (one of the table) run `command` through a login bash.
std::vector<std::string> TerminalArgs(std::string_view program, std::string_view command);
// `text` in single quotes for a POSIX shell, each inner "'" written as '\''.
std::string ShellQuote(std::string_view text);

// Thread-safe; no state besides the lookup. Started terminals live on independently; their
// exit status is collected in the background.
class Launcher {
 public:
  explicit Launcher(InstallationLookup lookup);

  // All three take the first terminal of the table that is on our own PATH or, failing that,
  // that the installation lookup (when given) finds; so Available says yes exactly when Open
  // and OpenShell would start one.
  //
  // Runs `command` (trimmed) in that terminal; returns once it has been started. Texts:
  // "setup/terminal: empty command", "setup/terminal: no supported Linux terminal found (...)",
  // or the start error.
  base::Error Open(std::string_view command) const;
  // Opens that terminal with no command: "could not open a terminal; open one yourself and
  // paste the command" when there is none.
  base::Error OpenShell() const;
  bool Available() const;

 private:
  // The program by name when our PATH has it, else the path the lookup found; nullopt: neither.
  std::optional<std::string> Find(std::string_view program) const;

  InstallationLookup lookup_;
};

}  // namespace platform::terminal
