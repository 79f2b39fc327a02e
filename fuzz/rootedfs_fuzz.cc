// Name validation of the confined Root: whatever bytes come in, an accepted name has no part
// that could leave the folder, a refused one is refused with the exact text before anything
// is touched, and no name reads a file through a link, inside or outside the folder.

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/rootedfs/rootedfs.h"

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace {

namespace fs = std::filesystem;
using platform::rootedfs::Root;

// An independent statement of the rule: split on "/" and look at every part.
bool Expected(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || !base::utf8::Valid(name)) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::string part;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (part.empty() || part == "." || part == "..") return false;
      part.clear();
    } else {
      part += name[i];
    }
  }
  return true;
}

// <tmp>/root holds a/f ("inside") and links out -> ../outside, l -> a, fl -> a/f; the file
// <tmp>/outside/secret lies beside it.
Root* root = nullptr;
std::string* base_dir = nullptr;

void RemoveTree() {
  std::error_code ec;
  if (base_dir != nullptr) fs::remove_all(*base_dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/rootedfs-fuzz-XXXXXX";
  std::string base = mkdtemp(tmpl);
  base_dir = new std::string(base);
  atexit(RemoveTree);
  fs::create_directories(base + "/root/a");
  fs::create_directories(base + "/outside");
  std::ofstream(base + "/root/a/f") << "inside";
  std::ofstream(base + "/outside/secret") << "secret";
  fs::create_directory_symlink("../outside", base + "/root/out");
  fs::create_directory_symlink("a", base + "/root/l");
  fs::create_symlink("a/f", base + "/root/fl");
  root = new Root(MUST(Root::Open(base + "/root")));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  bool valid = platform::rootedfs::ValidName(name);
  FUZZ_CHECK(valid == Expected(name));
  if (valid) FUZZ_CHECK(name.front() != '/');

  base::Result<platform::rootedfs::Entry> entry = root->Inspect(name);
  if (!valid) {
    FUZZ_CHECK(!entry.ok());
    FUZZ_CHECK(entry.error().Message() == "rootedfs: invalid relative path " + base::Quote(name));
  }
  base::Result<platform::rootedfs::File> file = root->ReadFile(name);
  if (file.ok()) {
    // The one regular file reachable without following a link.
    FUZZ_CHECK(name == "a/f");
    FUZZ_CHECK(file->content == "inside");
  }
  return 0;
}
