/*
 * Makes pictures with the real codec, looks at files without following links, and ties a temporary
 * folder to an Owner in Home. A test may write files into a Home first, then calls Open, and only
 * after that Create, which uses the Owner that Open stored. Picture and Create helpers abort when
 * the setup fails, while Open returns its error so that a test can check it.
 */
#pragma once
// Shared pieces of the Profiles tests: a temporary home, small files, a real PNG.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "base/result.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/owner.h"
#include "platform/imageasset/codec.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles::testing {

// A real PNG of one colour, its data URL, and the picture the Owner stores from it.
inline std::string PNGBytes(int width, int height, uint8_t shade) {
  auto image = platform::imageasset::internal::Image::Transparent(width, height);
  // Each fourth byte is alpha and is set to 255 for full opacity; with shade 200 the bytes run
  // 200, 200, 200, 255.
  for (size_t i = 0; i < image.pix.size(); ++i) image.pix[i] = (i % 4 == 3) ? 255 : shade;
  auto png = platform::imageasset::internal::EncodePNG(image);
  if (!png.ok()) std::abort();
  return *png;
}

inline std::string Base64(std::string_view in) { return base::Base64Encode(in); }

inline std::string PNGDataURL(uint8_t shade = 200) { return "data:image/png;base64," + Base64(PNGBytes(4, 3, shade)); }

inline platform::imageasset::Prepared Picture(uint8_t shade = 90) {
  auto got = platform::imageasset::PrepareBytes(PNGBytes(5, 4, shade));
  if (!got.ok()) std::abort();
  return *got;
}

inline std::string ModeOf(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, not its target. Any failure reads as "missing", not just an
  // absent file.
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  // The mask keeps the permission bits with setuid, setgid and sticky, so a private folder gives
  // "0700". Four digits and the terminator fit the buffer.
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

inline bool Exists(const std::string& path) {
  std::error_code ec;
  // The link is not followed, so a dangling symlink counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec`, a folder that can't be opened gives an empty list instead of an exception, so
  // missing and empty look alike. Directory order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Nothing is escaped, so id and name must be plain JSON text. `extra` lands right after the color
// value and has to start with its own comma, as in `, "emoji": "x"`.
inline std::string ProfileJSON(std::string_view id, std::string_view name, std::string_view extra = "") {
  return "{\"formatVersion\": 1, \"id\": \"" + std::string(id) + "\", \"name\": \"" + std::string(name) +
         "\", \"color\": \"\"" + std::string(extra) + "}\n";
}

// A temporary home opened by an Owner.
struct Home {
  Home() = default;
  // In memory (see base::testing::InMemory), for the tests that kill and restart many times.
  explicit Home(base::testing::InMemory m) : dir(m) {}

  // Declared first because `home` is derived from it, and so destroyed last, after the Owner that
  // works inside it.
  base::testing::TempDir dir;
  std::string home = dir.Join("home");
  std::unique_ptr<Owner> owner;

  base::Error Open(AgentScaffolder* agents = nullptr) {
    // The old Owner goes before the new one opens the same folder, which lets a test call Open
    // again as a restart. After a failed Open `owner` stays null.
    owner.reset();
    base::Result<std::unique_ptr<Owner>> opened = Owner::Open(home, agents);
    if (!opened.ok()) return opened.error();
    owner = std::move(*opened);
    return {};
  }
  std::string Path(std::string_view rel) const { return home + "/" + std::string(rel); }
  void Write(std::string_view rel, std::string_view content) const {
    base::testing::WriteFileOrDie(Path(rel), content);
  }
  std::string Read(std::string_view rel) const { return base::testing::ReadFileOrDie(Path(rel)); }
  // Needs an earlier successful Open, since `owner` is used unchecked.
  Scope Create(std::string id, std::string name) const {
    CreateInput in;
    in.id = std::move(id);
    in.name = std::move(name);
    auto got = owner->Create(in);
    if (!got.ok()) std::abort();
    return *got;
  }
};

}  // namespace domain::profiles::testing
