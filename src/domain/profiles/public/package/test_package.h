#pragma once
// Packages for tests: a small valid one, and Seal, which brings the manifest's file entries
// and digest back in line after a test changed payloads or identities.

#include <algorithm>
#include <map>
#include <string>

#include <zlib.h>

#include "base/check.h"
#include "base/process/process.h"
#include "domain/profiles/public/package/package.h"
#include "platform/digest/digest.h"

namespace domain::profiles::package::testing {

inline std::string AgentJSON(std::string_view id, std::string_view name, std::string_view context = "personal") {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) + "\",\"type\":\"user\",\"context\":\"" +
         std::string(context) + "\"}\n";
}

inline std::string OrderJSON(const std::vector<DirectoryItem>& items) {
  std::string out = "{\n  \"version\": 1,\n  \"items\": [";
  for (size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out += "    {\n      \"kind\": \"" + items[i].kind + "\",\n      \"id\": \"" + items[i].id + "\"\n    }";
  }
  out += items.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

// A 2x2 opaque PNG made here with zlib, for the managed-image checks.
inline std::string TinyPNG() {
  auto be32 = [](std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto chunk = [&be32](std::string& out, std::string_view type, const std::string& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type) + data;
    out += body;
    be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  std::string ihdr;
  be32(ihdr, 2);
  be32(ihdr, 2);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  std::string raw;
  for (int y = 0; y < 2; ++y) raw += std::string("\x00\x20\x60\xa0\xff\x40\x80\xc0\xff", 9);
  std::string idat(compressBound(raw.size()), '\0');
  uLongf idat_size = idat.size();
  compress(reinterpret_cast<Bytef*>(idat.data()), &idat_size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  idat.resize(idat_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

// Puts (or replaces) a payload; Seal gives it its manifest entry with `mode`.
inline void PutFile(Package& pkg, std::string path, std::string content, uint32_t mode = 0644) {
  auto it = std::find_if(pkg.files.begin(), pkg.files.end(), [&](const PackageFile& f) { return f.path == path; });
  if (it != pkg.files.end()) {
    it->content = std::move(content);
  } else {
    pkg.files.push_back(PackageFile{path, std::move(content)});
  }
  auto m = std::find_if(pkg.manifest.files.begin(), pkg.manifest.files.end(),
                        [&](const FileManifest& f) { return f.path == path; });
  if (m != pkg.manifest.files.end()) {
    m->mode = mode;
  } else {
    pkg.manifest.files.push_back(FileManifest{path, 0, mode, ""});
  }
}

inline void RemoveFile(Package& pkg, std::string_view path) {
  std::erase_if(pkg.files, [&](const PackageFile& f) { return f.path == path; });
  std::erase_if(pkg.manifest.files, [&](const FileManifest& f) { return f.path == path; });
}

// Sorts payloads and links, rebuilds the file manifest from the payloads (keeping modes) and
// recomputes the content digest.
inline void Seal(Package& pkg) {
  std::map<std::string, uint32_t> modes;
  for (const FileManifest& f : pkg.manifest.files) modes[f.path] = f.mode;
  std::sort(pkg.files.begin(), pkg.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  pkg.manifest.files.clear();
  for (const PackageFile& f : pkg.files) {
    auto mode = modes.find(f.path);
    pkg.manifest.files.push_back(FileManifest{f.path, static_cast<int64_t>(f.content.size()),
                                              mode == modes.end() ? 0644u : mode->second,
                                              platform::digest::Sha256Hex(f.content)});
  }
  std::sort(pkg.manifest.links.begin(), pkg.manifest.links.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  base::Result<std::string> digest = ManifestDigest(pkg.presentation, pkg.manifest);
  BASE_CHECK(digest.ok());
  pkg.manifest.content_digest = *digest;
}

// Agent main with its four identity files, the directory file and one note.
inline Package SmallPackage() {
  Package pkg;
  pkg.format_version = 1;
  pkg.presentation = PackagePresentation{"Field Notes", "", "", "#336699"};
  pkg.manifest.agents = {AgentManifest{"main", "Main", "personal"}};
  pkg.manifest.directory = {DirectoryItem{"agent", "main"}};
  PutFile(pkg, "agents/main/agent.json", AgentJSON("main", "Main"));
  PutFile(pkg, "agents/main/AGENTS.md", "# Working notes\n");
  PutFile(pkg, "agents/main/SOUL.md", "Calm and exact.\n");
  PutFile(pkg, "agents/main/MEMORY.md", "");
  PutFile(pkg, "groups/order.json", OrderJSON(pkg.manifest.directory), 0600);
  PutFile(pkg, "notes/readme.md", "Read me first.\n");
  Seal(pkg);
  return pkg;
}

// Runs a program found on the PATH with our environment; `found` is false when it is not
// installed, so the test can skip.
struct ToolRun {
  bool found = false;
  int code = -1;
  std::string output;  // standard output and error together
};
inline ToolRun RunTool(const std::string& program, std::vector<std::string> args, std::string stdin_bytes = {}) {
  base::process::Command cmd;
  cmd.path = program;
  cmd.args = std::move(args);
  cmd.env = base::process::CurrentEnviron();
  cmd.stdin_mode = base::process::Stdio::Bytes(std::move(stdin_bytes));
  cmd.stdout_mode = base::process::Stdio::Capture(64 << 20);
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 20);
  base::Result<std::unique_ptr<base::process::Child>> child = base::process::Start(base::Context::Background(), cmd);
  ToolRun run;
  if (!child.ok()) return run;
  run.found = true;
  run.code = (*child)->Wait().code();
  run.output = (*child)->CapturedStdout().data + (*child)->CapturedStderr().data;
  return run;
}

inline std::string SourceDir() {
  const char* dir = std::getenv("TW_TEST_SOURCE_DIR");
  return dir == nullptr ? std::string(".") : std::string(dir);
}

}  // namespace domain::profiles::package::testing
