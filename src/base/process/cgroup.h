#pragma once
// The cgroup tree that holds this instance's children (internal to base/process).
//
// A process can drop its environment, and with it the instance mark, or leave its group and
// session; it cannot leave a cgroup it has no write access to outside of. So where the machine
// gives us a cgroup v2 folder we may write (our own cgroup, as root or under a delegating
// manager), this instance makes "tarnwick-<instance id>" inside it, and every child that may not
// outlive us gets a cgroup of its own in there. Writing cgroup.kill ends a child's whole tree,
// whatever it did to detach, and the exit guard writes the instance's when we die.

#include <string>
#include <string_view>
#include <vector>

#include "base/process/pipe.h"

namespace base::process::cgroup {

// Sets up the instance folder once, recording `home` on it; later calls return the first
// answer. Empty when the tree is in use, otherwise why it is not.
std::string Setup(std::string_view home = {});
// The home recorded on an instance folder, empty when none.
std::string HomeOf(const std::string& dir);
// Whether Setup made the instance folder.
bool Enabled();
// The instance folder, empty when not enabled.
std::string InstanceDir();
// The instance's cgroup as /proc/PID/cgroup names it ("/tarnwick-..."), empty when not enabled.
std::string InstanceProcPath();
// The instance folder's cgroup.kill opened for writing (for the exit guard), or -1.
int InstanceKillFd();

// A fresh cgroup for one child and its cgroup.procs opened for writing (the child writes "0" to
// it before exec). Both empty when the tree is not in use or the folder could not be made.
struct ChildGroup {
  std::string dir;
  UniqueFd procs;
};
ChildGroup MakeChildGroup();

// Ends every process in `dir` and below with cgroup.kill and removes the folder once empty.
// Returns false while processes remain (the kill is delivered, they have not exited yet).
bool KillAndRemove(const std::string& dir);
// Removes `dir` and its sub-folders if empty; false while something still lives there.
bool Remove(const std::string& dir);

// The pids living in `dir` and below.
std::vector<pid_t> Members(const std::string& dir);

// The folder our instance folders are made in (our own cgroup), or empty without cgroup v2.
std::string BaseDir();

// Tests: pretend the machine offers no cgroup.
void DisableForTesting();

}  // namespace base::process::cgroup
