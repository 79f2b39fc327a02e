#pragma once
// A fresh folder for one test, removed with everything in it at the end.

#include <filesystem>
#include <string>

namespace base::testing {

// Asks for a folder in memory (/dev/shm), for a test whose point is not what reaches the disk:
// logic over many steps, or a process killed with SIGKILL, whose writes the page cache keeps
// whether or not they were synced. There each fsync and rename costs no wait on the device,
// which on a busy machine is most of such a test's time. Where /dev/shm is missing, small or
// not writable, the folder is made where a plain TempDir's is.
struct InMemory {};

class TempDir {
 public:
  TempDir();
  explicit TempDir(InMemory);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Writes `content` to `path` (creating parent folders); aborts the test on failure.
void WriteFileOrDie(const std::string& path, std::string_view content);
std::string ReadFileOrDie(const std::string& path);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  // A copy would restore the variable twice, the first time while the other is still alive.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace base::testing
