#include "platform/mimetypes/mimetypes.h"

#include <fstream>
#include <sstream>

#include "base/no_destructor.h"
#include "base/strings.h"

namespace platform::mimetypes {
namespace {

// A few types the application itself relies on, for a system without the table.
const std::map<std::string, std::string, std::less<>>& Fallback() {
  static const base::NoDestructor<std::map<std::string, std::string, std::less<>>> table({
      {".css", "text/css"},
      {".gif", "image/gif"},
      {".html", "text/html"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
      {".xml", "text/xml"},
      {".zip", "application/zip"},
  });
  return *table;
}

const std::map<std::string, std::string, std::less<>>& Table() {
  static const base::NoDestructor<std::map<std::string, std::string, std::less<>>> table([] {
    std::ifstream in("/etc/mime.types");
    std::ostringstream text;
    if (in) text << in.rdbuf();
    std::map<std::string, std::string, std::less<>> parsed = ParseTable(text.str());
    for (const auto& [ext, type] : Fallback()) parsed.emplace(ext, type);
    return parsed;
  }());
  return *table;
}

}  // namespace

std::map<std::string, std::string, std::less<>> ParseTable(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string type;
    while (true) {
      line = base::strings::TrimSpaceASCII(line);
      if (line.empty()) break;
      size_t end = line.find_first_of(" \t\r");
      std::string_view word = line.substr(0, end);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
      if (type.empty()) {
        if (word.find('/') == std::string_view::npos) break;
        type = base::strings::ToLowerASCII(word);
        continue;
      }
      out.emplace("." + base::strings::ToLowerASCII(word), type);
    }
  }
  return out;
}

std::string TypeByExtension(std::string_view extension) {
  if (extension.empty() || extension[0] != '.') return "";
  const auto& table = Table();
  auto it = table.find(base::strings::ToLowerASCII(extension));
  if (it == table.end()) return "";
  std::string type = it->second;
  if (type.starts_with("text/")) type += "; charset=utf-8";
  return type;
}

}  // namespace platform::mimetypes
