#pragma once
// The instance mark: every process this program starts, and every one those start in turn,
// carries the id of the program instance that started it in its environment. A descendant
// that moved to a group or session of its own still carries it, so a later instance can end
// what an instance killed outright left running.

#include <string>
#include <string_view>

namespace base::process {

// The environment variable that carries the mark: NAME=InstanceID() of the starting instance.
inline constexpr std::string_view kInstanceMarkName = "TARNWICK_INSTANCE";
// This process's instance id: "PID-START-NAMESPACE", its pid, its start time in clock ticks
// since boot and its pid namespace, which no other process shares while this one runs.
std::string InstanceID();
// From now on every child gets kInstanceMarkName=InstanceID() in its environment, except one
// meant to outlive us (`outlives_program`), which carries no mark at all. A process that was
// started with a mark and sets none of its own passes the one it was given on.
void MarkChildren();
// Ends, with SIGKILL, every process of this user that carries a mark naming an instance that
// no longer runs (neither this one nor any other that is still alive). Returns how many.
int EndLeftoversOfEndedInstances();

}  // namespace base::process
