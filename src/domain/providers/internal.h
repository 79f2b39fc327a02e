#pragma once
// Helpers shared by the Owner's files.

#include <string>

namespace domain::providers {

// The path exists (links followed), is no folder and has an execute bit; any error: false.
bool ProcessPathRunnable(const std::string& path);

// A random (version 4) UUID in its 36-character form.
std::string NewUUID();
// "job-" and 12 lowercase hexadecimal digits from the system's random source.
std::string NewJobID();

}  // namespace domain::providers
