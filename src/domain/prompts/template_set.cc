#include "domain/prompts/template_set.h"

#include <cstdint>

#include "base/check.h"
#include "base/format.h"
#include "domain/prompts/engine.h"

extern "C" {
extern const char tw_prompts_pack_start[];
extern const char tw_prompts_pack_end[];
}

namespace domain::prompts {

namespace {

// The pack that tw_pack_files writes: "TWPK1\n", then per file a 4-byte little-endian path
// length, the path, an 8-byte little-endian size and the bytes.
bool ReadPack(std::string_view pack, std::map<std::string, std::string_view, std::less<>>& files) {
  constexpr std::string_view kMagic = "TWPK1\n";
  if (!pack.starts_with(kMagic)) return false;
  auto le = [&](size_t pos, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(pack[pos + i]);
    return v;
  };
  size_t pos = kMagic.size();
  while (pos < pack.size()) {
    if (pack.size() - pos < 4) return false;
    uint64_t name_len = le(pos, 4);
    pos += 4;
    if (pack.size() - pos < name_len + 8) return false;
    std::string name(pack.substr(pos, name_len));
    pos += name_len;
    uint64_t size = le(pos, 8);
    pos += 8;
    if (pack.size() - pos < size) return false;
    files[std::move(name)] = pack.substr(pos, size);
    pos += size;
  }
  return true;
}

// A file-name pattern with "*" (any run of characters but "/") and "?" (one character).
bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= name.size(); ++i) {
      if (Match(pattern.substr(1), name.substr(i))) return true;
      if (i < name.size() && name[i] == '/') return false;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != '?' && pattern[0] != name[0]) return false;
  return Match(pattern.substr(1), name.substr(1));
}

}  // namespace

const TemplateSet& TemplateSet::Embedded() {
  static const base::NoDestructor<TemplateSet> set(EmbeddedTag{}, [] {
    std::string_view pack(tw_prompts_pack_start, static_cast<size_t>(tw_prompts_pack_end - tw_prompts_pack_start));
    std::map<std::string, std::string_view, std::less<>> files;
    // The pack is made by the build from our own files; a broken one is a build fault.
    BASE_CHECK(ReadPack(pack, files));
    return files;
  }());
  return *set;
}

TemplateSet::TemplateSet(std::map<std::string, std::string, std::less<>> files) : owned_(std::move(files)) {
  for (const auto& [path, text] : owned_) files_.emplace(path, text);
}

base::Result<std::string> TemplateSet::Read(std::string_view name) const {
  auto it = files_.find(std::string(name) + ".md");
  if (it == files_.end())
    return base::Wrapf(base::kErrNotExist, "prompts: read {}.md: {}", name, base::kErrNotExist.text());
  return std::string(it->second);
}

base::Result<std::string> TemplateSet::Render(std::string_view name, const base::json::Value& data,
                                              std::initializer_list<std::string_view> shared) const {
  std::string text = TRY(Read(name));
  std::string file = std::string(name) + ".md";
  Templates set;
  if (base::Error e = set.Parse(file, name, text)) return base::Wrapf(e, "prompts: parse {}: {}", file, e);
  for (std::string_view pattern : shared) {
    bool any = false;
    for (const auto& [path, body] : files_) {
      if (path.find('/') != std::string::npos || !Match(pattern, path)) continue;
      any = true;
      if (base::Error e = set.Parse(path, "", body)) {
        return base::Wrapf(e, "prompts: parse shared sections for {}: {}", file, e);
      }
    }
    if (!any) {
      return base::Errorf("prompts: parse shared sections for {}: pattern {} matches no files", file,
                          base::Quote(pattern));
    }
  }
  base::Result<std::string> out = set.Execute(name, data);
  if (!out.ok()) return base::Wrapf(out.error(), "prompts: execute {}: {}", file, out.error());
  return out;
}

std::vector<std::string> TemplateSet::List(std::string_view folder) const {
  std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  std::vector<std::string> out;
  for (const auto& [path, text] : files_) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.emplace_back(rest);
  }
  return out;
}

}  // namespace domain::prompts
