/*
 * Serves one folder, or the folder around one file, over HTTP on the loopback address and makes
 * open pages reload when files change. A request path is normalised, resolved to a regular file
 * under the root and sent with a type; HTML pages up to a size limit get a script appended. That
 * script listens to an event stream which polls a fingerprint of the folder's file names, sizes
 * and modification times. Streams share a cached fingerprint under a mutex, while the folder and
 * index name stay fixed once the server is built.
 */
#include "platform/staticserver/staticserver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "platform/http/servecontent.h"
#include "platform/http/server.h"
#include "platform/mimetypes/mimetypes.h"
#include "platform/rootedfs/rootedfs.h"

namespace platform::staticserver {
namespace {

using rootedfs::Root;

// Reloads the page when a message differs from the first one this page got; the first value
// outlives the event source's own reconnections, so a restart with a changed folder counts too.
constexpr std::string_view kScript =
    "<script>(function(){var first=null;var es=new EventSource(\"/__tarnwick/reload\");"
    "es.onmessage=function(e){if(first===null){first=e.data;return;}"
    "if(e.data!==first){location.reload();}};})();</script>";

constexpr std::string_view kNotFoundPage = "<!doctype html><title>Not found</title><p>404 page not found</p>";

// "/" + path with ".", ".." and repeated slashes resolved, never above the root; without the
// leading slash.
std::string CleanRelative(std::string_view path) {
  // For example "/a//b/../c/" gives parts a, b, then b is popped and c added, so the result is
  // "a/c". A ".." with nothing left to pop is dropped. The trailing slash is lost here, so
  // ServeHTTP reads it from the request path.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '/';
    out.append(p);
  }
  return out;
}

// Slashes stay, so a whole path can be passed. "?", "#" and "%" are escaped, as they would
// otherwise start a query, a fragment or an escape: "a b?" becomes "a%20b%3F".
std::string PathEscape(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool IsRegularFile(const Root& root, const std::string& rel) {
  auto e = root.Inspect(rel);
  return e.ok() && e->Mode().IsRegular();
}

// The result includes the dot. A dot before the last slash belongs to a folder name, so
// "v1.2/readme" gives an empty string.
std::string Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

// The reload script is sent here too, so a page that was missing appears by itself once the folder
// changes.
void NotFound(http::ResponseWriter& w) {
  w.headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(404);
  (void)w.Write(std::string(kNotFoundPage) + std::string(kScript));
}

// A type for content whose name gives none: text when its first bytes are UTF-8 without
// control bytes other than white space.
std::string SniffType(std::string_view head) {
  if (head.starts_with("\x89PNG")) return "image/png";
  if (head.starts_with("GIF8")) return "image/gif";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("%PDF-")) return "application/pdf";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  }
  // Empty content also ends up here, since the loop finds nothing to reject.
  return "text/plain; charset=utf-8";
}

// Adds the files below `rel` to the hash. `count` is shared by the whole recursion, so the limit
// covers the tree and not each folder. What cannot be read is skipped, and folders add nothing of
// their own: a new empty folder leaves the hash unchanged.
void Walk(const Root& root, const std::string& rel, int& count, uint64_t& hash, bool& any) {
  auto entries = root.ReadDir(rel.empty() ? "." : rel);
  if (!entries.ok()) return;
  for (const auto& e : *entries) {
    // A nested walk may have passed the limit, in which case this level stops as well.
    if (count > kMaxWalkEntries) return;
    if (e.name.starts_with(".") || e.name == "node_modules") continue;
    ++count;
    if (count > kMaxWalkEntries) return;
    std::string path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.IsDir()) {
      Walk(root, path, count, hash, any);
      continue;
    }
    if (e.type != rootedfs::FileType::kRegular) continue;
    auto f = root.OpenFile(path);
    if (!f.ok()) continue;
    auto info = f->Stat();
    if (!info.ok()) continue;
    // The separators keep the fields apart: "a.txt" with 5 bytes and time 17 is hashed as
    // "a.txt:5:17;".
    std::string item = fmt::format("{}:{}:{};", path, info->size, info->mtime_ns);
    for (unsigned char c : item) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
    any = true;
  }
}

}  // namespace

// Empty means the folder could not be opened. An empty folder still gives the text of the starting
// hash, and Reload relies on that difference.
std::string WalkFingerprint(const std::string& dir) {
  auto root = Root::Open(dir);
  if (!root.ok()) return "";
  uint64_t hash = 14695981039346656037ull;
  int count = 1;  // the root itself
  bool any = false;
  Walk(*root, "", count, hash, any);
  (void)root->Close();
  return fmt::format("{:x}", hash);
}

struct Server::Impl {
  std::string dir;
  std::string index;

  // One walk a second for the whole process: every stream that asks within the second gets it.
  mutable base::Mutex mu;
  mutable std::string last GUARDED_BY(mu);
  mutable std::chrono::steady_clock::time_point at GUARDED_BY(mu);
  // Tells "not walked yet" from a walk whose result was the empty string.
  mutable bool have GUARDED_BY(mu) = false;

  // (path to serve, redirect)
  std::pair<std::string, bool> Resolve(const Root& root, const std::string& rel, bool trailing) const {
    // The order decides conflicts: an exact file wins, then a folder's index.html, then the name
    // with ".html" added, so "about" can serve "about.html". When nothing fits, `rel` comes back
    // unchanged and the caller's regular-file check answers 404.
    if (rel.empty()) return {index, false};
    if (auto e = root.Inspect(rel); e.ok()) {
      if (e->Mode().IsRegular()) return {rel, false};
      if (e->IsDir() && IsRegularFile(root, rel + "/index.html")) return {rel + "/index.html", true};
    }
    if (!trailing && IsRegularFile(root, rel + ".html")) return {rel + ".html", false};
    return {rel, false};
  }

  // Holds the request open and returns when a write fails or the request's context ends.
  void Reload(http::ResponseWriter& w, http::Request& req, const Server& s) const {
    w.headers().Set("Content-Type", "text/event-stream");
    std::string sent, previous;
    bool sent_any = false;
    for (;;) {
      std::string value = s.Fingerprint();
      // The page needs a first value to compare with, even when the folder cannot be opened.
      if (value.empty() && !sent_any) value = "missing";
      // The first value goes out at once. A later one must be seen in two polls running: after A
      // was sent, the first B waits and the second B is sent, so a page does not reload halfway
      // through a burst of writes. An empty value is not sent, so a folder that vanishes briefly
      // causes no reload.
      if (!value.empty() && value != sent && (!sent_any || value == previous)) {
        if (w.Write(fmt::format("data: {}\n\n", value)) || w.Flush()) return;
        sent = value;
        sent_any = true;
      }
      previous = value;
      if (req.ctx.done().WaitFor(std::chrono::seconds(1))) return;
    }
  }
};

base::Result<std::shared_ptr<Server>> Server::New(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errno("stat", path, errno);
  auto impl = std::make_shared<Impl>();
  if (S_ISDIR(st.st_mode)) {
    impl->dir = path;
    impl->index = "index.html";
  } else {
    // "site/page.html" gives folder "site" and index "page.html"; "page.html" gives ".";
    // "/page.html" gives "/".
    size_t slash = path.rfind('/');
    impl->dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    impl->index = path.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  // Opened just to report an unusable folder now. Each file request opens the root again, so a
  // folder replaced later is picked up.
  auto root = TRY(Root::Open(impl->dir));
  TRY(root.Close());
  return std::make_shared<Server>(std::move(impl));
}

std::string Server::Fingerprint() const {
  // The lock is held during the walk, so streams that ask meanwhile wait and then share its
  // result.
  base::MutexLock lk(impl_->mu);
  auto now = std::chrono::steady_clock::now();
  // A little under the poll interval, so a stream polling every second always gets a fresh one.
  if (!impl_->have || now - impl_->at >= std::chrono::milliseconds(900)) {
    impl_->last = WalkFingerprint(impl_->dir);
    impl_->at = now;
    impl_->have = true;
  }
  return impl_->last;
}

void Server::ServeHTTP(http::ResponseWriter& w, http::Request& req) const {
  if (req.method != "GET" && req.method != "HEAD") return http::WriteText(w, 405, "method not allowed");
  w.headers().Set("Cache-Control", "no-store");
  // Must come before the path checks, as this address names no file in the folder.
  if (req.path == kReloadPath) return impl_->Reload(w, req, *this);
  std::string rel = CleanRelative(req.path);
  // Refuses a path when any part starts with a dot, such as "a/.git/config". "." and ".." are
  // already resolved, so these are real hidden names.
  for (std::string_view rest = rel; !rest.empty();) {
    size_t slash = rest.find('/');
    if (rest.front() == '.') return NotFound(w);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  auto root = Root::Open(impl_->dir);
  if (!root.ok()) return NotFound(w);
  bool trailing = req.path.ends_with("/");
  auto [serve, redirect] = impl_->Resolve(*root, rel, trailing);
  if (redirect && !trailing) {
    std::string target = serve;
    // Drops the 10 characters of "index.html": "docs" resolves to "docs/index.html" and redirects
    // to "/docs/". Without that final slash the browser would resolve the page's relative links
    // against the parent folder.
    if (target.ends_with("index.html")) target.resize(target.size() - 10);
    std::string location = PathEscape("/" + target);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    w.headers().Set("Location", location);
    w.WriteHeader(302);
    return;
  }
  // Only a regular file is opened: a pipe, a device or a link is no page.
  if (!IsRegularFile(*root, serve)) return NotFound(w);
  auto file = root->OpenFile(serve);
  if (!file.ok()) return NotFound(w);
  // Checked again on the open file, since the name may have come to mean something else after the
  // first check.
  auto info = file->Stat();
  if (!info.ok() || !info->mode.IsRegular()) return NotFound(w);
  std::optional<int64_t> modified = info->mtime_ns / 1000000000;
  std::string ext = Extension(serve);
  // Larger pages take the path below and are sent unchanged, without live reload.
  if (base::strings::EqualFoldASCII(ext, ".html") && info->size <= kMaxScriptedPage) {
    auto content = file->ReadAll();
    if (!content.ok()) return http::WriteText(w, 500, "could not read page");
    content->append(kScript);
    w.headers().Set("Content-Type", "text/html; charset=utf-8");
    http::Content c = http::BytesContent(*content);
    c.modified = modified;
    (void)http::ServeContent(w, req, c);
    return;
  }
  std::string type = mimetypes::TypeByExtension(ext);
  if (type.empty()) {
    char head[512];
    // pread leaves the file position alone. A failed read counts as empty content.
    ssize_t n = ::pread(file->fd(), head, sizeof head, 0);
    type = SniffType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  w.headers().Set("Content-Type", type);
  (void)http::ServeContent(w, req, http::FileContent(file->fd(), static_cast<uint64_t>(info->size), modified));
}

base::Result<int> ReservePort() {
  // Port 0 lets the system choose a free port.
  auto l = TRY(http::ListenTCP("127.0.0.1:0"));
  int port = l.port();
  l.Close();
  return port;
}

base::Error Run(const std::string& path, const std::string& port_text) {
  int port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number from 1 to 65535: "80a", "0" and "65536" are refused.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    return base::Error::New("invalid static Service port");
  }
  auto server = TRY(Server::New(path));
  std::string address = "127.0.0.1:" + port_text;
  // Flushed because standard output is buffered when it is a pipe, and a reader there would not
  // see the line yet.
  if (std::printf("Serving %s at http://%s with live reload\n", path.c_str(), address.c_str()) < 0 ||
      std::fflush(stdout) != 0) {
    return base::Errno("write", "standard output", errno);
  }
  auto listener = TRY(http::ListenTCP(address));
  http::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(60);
  http::Server httpd([server](http::ResponseWriter& w, http::Request& req) { server->ServeHTTP(w, req); }, opts);
  base::Notification ended;
  base::Mutex mu;
  base::Error result;
  // The callback uses this function's locals by reference, so the wait below must come before they
  // go out of scope.
  TRY(httpd.Serve(std::move(listener), std::nullopt, [&](base::Error err) {
    {
      base::MutexLock lk(mu);
      result = err;
    }
    ended.Notify();
  }));
  ended.Wait();
  base::MutexLock lk(mu);
  // An end without an error is still reported as one, so Run does not return success.
  return result ? result : base::Error::New("static server ended");
}

}  // namespace platform::staticserver
