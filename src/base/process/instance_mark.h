#pragma once
// The instance mark: every process this program starts, and every one those start in turn,
// carries the id of the program instance that started it in its environment. A descendant
// that moved to a group or session of its own still carries it, so a later instance can end
// what an instance killed outright left running.
//
// A process may drop its environment, so where the machine gives us a cgroup we may write,
// every child also runs in a cgroup of its own inside the instance's cgroup, "tarnwick-" and the
// instance id; the marks are what is left where no cgroup can be had.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::process {

// The environment variable that carries the mark: NAME=InstanceID() of the starting instance.
inline constexpr std::string_view kInstanceMarkName = "TARNWICK_INSTANCE";
// Beside the mark, the home of the starting instance, so that a later clean-up can say whose
// processes it ended.
inline constexpr std::string_view kInstanceHomeName = "TARNWICK_INSTANCE_HOME";
// This process's instance id: "PID-START-NAMESPACE", its pid, its start time in clock ticks
// since boot and its pid namespace, which no other process shares while this one runs.
std::string InstanceID();
// From now on every child gets kInstanceMarkName=InstanceID() in its environment (and
// kInstanceHomeName=`home` when given), except one meant to outlive us (`outlives_program`),
// which carries no mark at all. A process that was started with a mark and sets none of its own
// passes the one it was given on.
void MarkChildren(std::string_view home = {});

// Puts every later child (except one meant to outlive us) in a cgroup of its own, killed once
// the child has ended, where a cgroup v2 folder of ours can be written. Call it before
// StartExitGuard, so the guard can kill the instance's cgroup when we die. Returns how children
// are held, for the log: "cgroups under /sys/fs/cgroup/...", or "instance marks only (why)".
// `home` is recorded with the instance's cgroup for the clean-up's log.
std::string ContainChildren(std::string_view home = {});
// Kills what is left in the instance's cgroup and removes it. Call it on the way out.
void EndInstanceCgroup();

// What the sweep makes of a mark (or of an instance cgroup's name). Only kEnded is ended.
enum class MarkVerdict {
  kNoMark,
  kOwn,             // this instance's
  kLiving,          // an instance that still runs
  kOtherNamespace,  // of another pid namespace: its pid cannot be looked up here
  kForged,          // not of the form we write
  kEnded,           // names an instance that no longer runs (its pid is gone or reused)
};
// `start_ticks` gives a pid's start time, 0 when there is no such process.
MarkVerdict JudgeMark(std::string_view mark, std::string_view own_id, std::string_view own_ns,
                      const std::function<uint64_t(pid_t)>& start_ticks);

// One process the sweep ended.
struct Leftover {
  pid_t pid = 0;
  std::string instance;  // the id of the instance it came from
  std::string home;      // that instance's home, empty when unknown
  std::string command;   // its command line
};
// Ends, with SIGKILL, the cgroups of ended instances in our own cgroup, and every process of
// this user that carries a mark naming an instance that no longer runs. Returns what it ended.
std::vector<Leftover> EndLeftoversOfEndedInstances();
// The log records of the start-up: how children are held (ContainChildren's answer) and each
// process the clean-up ended, with the instance and home it came from.
std::vector<std::string> DescribeStartup(const std::string& containment, const std::vector<Leftover>& ended);

}  // namespace base::process
