// Recognising references in message text, and the capability registry.

#include <cmark.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>

#include "base/base64.h"
#include "base/random.h"
#include "base/strings.h"
#include "domain/referencedfiles/internal.h"
#include "platform/http/handler.h"

namespace domain::referencedfiles::internal {
namespace {

struct CmarkDoc {
  cmark_node* node;
  ~CmarkDoc() { cmark_node_free(node); }
};
// Declared after the document in MarkdownCandidates, so it is destroyed first, while the tree it
// walks still exists.
struct CmarkIter {
  cmark_iter* iter;
  ~CmarkIter() { cmark_iter_free(iter); }
};

// Byte offsets of the start of each line (line 1 at index 0).
std::vector<size_t> LineStarts(std::string_view text) {
  // "a\nb" gives 0 and 2. A final line feed adds a start equal to the text's size, so callers must
  // check an offset before reading there.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  char resolved[PATH_MAX];
  // Falls back to HOME as written if it cannot be resolved, for example when the folder does not
  // exist.
  if (::realpath(home, resolved) != nullptr) return resolved;
  return home;
}

}  // namespace

// Works on the text alone and does not look at the disk. The result always starts with a slash and
// has no trailing one except for the root: "/a/../b/./c.txt" becomes "/b/c.txt", and ".." at the
// root is ignored.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> NormalizedReferencePath(std::string_view text) {
  // There is no base folder to resolve a relative path against, so it is refused.
  if (!text.starts_with("/")) return std::nullopt;
  return CleanPath(text);
}

std::optional<std::string> ExpandHome(std::string_view text) {
  if (text == "~" || text.starts_with("~/")) {
    std::string home = HomeFolder();
    if (home.empty()) return std::nullopt;
    if (text == "~") return CleanPath(home);
    return CleanPath(home + "/" + std::string(text.substr(2)));
  }
  // "~other/x" ends up here and is refused, since it does not start with a slash.
  return NormalizedReferencePath(text);
}

std::optional<std::string> LocalFilePath(std::string_view destination) {
  // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
  size_t colon = destination.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(destination[0])) return std::nullopt;
  if (!base::strings::EqualFoldASCII(destination.substr(0, colon), "file")) return std::nullopt;
  std::string_view rest = destination.substr(colon + 1);
  // Fragment and query are cut before decoding, so an encoded "%23" or "%3F" stays part of the
  // file name. The fragment goes first because it may itself contain a question mark.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !base::strings::EqualFoldASCII(host, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  auto path = platform::http::PercentDecode(rest, false);
  // A NUL byte would end the path early in C file calls.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  // Cleaned after decoding, so that "/a/%2e%2e/b.txt" also folds to "/b.txt".
  return NormalizedReferencePath(*path);
}

// Lets cmark decide what is a link, so text in code spans and code blocks yields nothing.
// Candidates keep document order and duplicates, which Project sorts out.
std::vector<Candidate> MarkdownCandidates(std::string_view body) {
  std::vector<Candidate> out;
  CmarkDoc doc{cmark_parse_document(body.data(), body.size(), CMARK_OPT_SOURCEPOS)};
  if (doc.node == nullptr) return out;
  std::vector<size_t> lines = LineStarts(body);
  CmarkIter it{cmark_iter_new(doc.node)};
  cmark_event_type ev;
  while ((ev = cmark_iter_next(it.iter)) != CMARK_EVENT_DONE) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(it.iter);
    cmark_node_type type = cmark_node_get_type(node);
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
    // An autolink ("<file:///x>") starts with its angle bracket; links and images do not.
    int line = cmark_node_get_start_line(node), column = cmark_node_get_start_column(node);
    if (type == CMARK_NODE_LINK && line >= 1 && static_cast<size_t>(line) <= lines.size() && column >= 1) {
      size_t at = lines[static_cast<size_t>(line) - 1] + static_cast<size_t>(column) - 1;
      if (at < body.size() && body[at] == '<') continue;
    }
    const char* url = cmark_node_get_url(node);
    if (url == nullptr) continue;
    // The href stays as cmark reports it, not as the decoded path.
    if (auto path = LocalFilePath(url)) out.push_back({url, *path});
  }
  return out;
}

// Accepts the block only at the end of the body: trailing empty lines are dropped, then the
// entries are walked backwards up to their header.
std::vector<std::string> InputSourceBlockPaths(std::string_view body) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (true) {
    size_t nl = body.find('\n', i);
    lines.push_back(body.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  size_t start = lines.size();
  while (start > 0 && lines[start - 1].starts_with("- @")) --start;
  // No entries at all, or entries with no line above them to be the header.
  if (start == lines.size() || start == 0) return {};
  size_t header = start - 1;
  if (lines[header] != "Input sources:") return {};
  // The header must open the body or follow an empty line.
  if (header != 0 && !lines[header - 1].empty()) return {};
  std::vector<std::string> out;
  for (size_t k = start; k < lines.size(); ++k) {
    // One entry without a path voids the whole block.
    if (lines[k] == "- @") return {};
    out.emplace_back(lines[k].substr(3));
  }
  return out;
}

// Returns the existing capability while the same path, kind and rights are on record, and marks it
// as most recently used. The front of order_ is the newest use, the back the next to go.
std::string Registry::Issue(const std::string& path, const std::string& kind, unsigned allowed) {
  base::MutexLock lock(mu_);
  Scope scope{path, kind, allowed};
  if (auto it = scopes_.find(scope); it != scopes_.end()) {
    auto entry = entries_.find(it->second);
    // splice relinks the node without invalidating iterators, so the one stored in entries_ stays
    // good.
    order_.splice(order_.begin(), order_, entry->second);
    return it->second;
  }
  // 24 bytes encode to 32 Base64 characters without padding, so a capability has 35 characters
  // with its prefix.
  unsigned char raw[24];
  if (base::RandomBytes(raw)) std::abort();  // no source of randomness: capabilities could be guessed
  std::string cap = "rf_" + base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  order_.push_front(CapabilityRecord{cap, path, kind, allowed});
  entries_[cap] = order_.begin();
  scopes_[scope] = cap;
  while (order_.size() > kMaxRecords) {
    // A reference into the last node, so both maps must be cleaned before pop_back destroys it.
    const CapabilityRecord& old = order_.back();
    scopes_.erase(Scope{old.path, old.kind, old.allowed});
    entries_.erase(old.capability);
    order_.pop_back();
  }
  return cap;
}

// An unknown capability and a missing right give the same error. A successful lookup counts as a
// use and returns a copy, which stays usable after the lock is released.
base::Result<CapabilityRecord> Registry::Resolve(std::string_view capability, unsigned required) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(std::string(capability));
  if (it == entries_.end() || (it->second->allowed & required) == 0) return base::Error(kErrUnavailable);
  order_.splice(order_.begin(), order_, it->second);
  return *it->second;
}

size_t Registry::size() {
  base::MutexLock lock(mu_);
  return order_.size();
}

}  // namespace domain::referencedfiles::internal
