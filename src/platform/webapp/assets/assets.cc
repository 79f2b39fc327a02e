/*
 * Serves the web UI's files over HTTP, with caching headers, gzip for browsers, conditional
 * requests and byte ranges. The first GET or HEAD of a file runs the static file server once into
 * a recorder, and the captured body, its tag and its compressed form are kept in a slot for that
 * path. Later plain requests for a file of a listed tree are answered from a prebuilt header
 * without a lock. Conditional and range requests take the ordinary path, which ends in
 * ServeContent. The prebuilt header repeats by hand what that path writes, so the two must be
 * changed together.
 */
#include "platform/webapp/assets/assets.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/sync.h"
#include "platform/callorigin/callorigin.h"

namespace platform::webapp::assets {

// An empty tree still gives a list, an empty one. That differs from nullopt, which makes
// AssetDelivery create its slots on demand.
std::optional<std::vector<std::string>> MemoryTree::List() const {
  std::vector<std::string> out;
  for (const auto& [path, content] : files_) out.push_back(path);
  return out;
}

// The result points into the stored content, so it is valid just as long as the tree and that
// entry are. Paths here have no leading slash.
std::optional<std::string_view> MemoryTree::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Works on the text alone, without touching a file system. "/a//b/../c/" becomes "/a/c": the empty
// parts are dropped and ".." removes "b". A ".." with nothing left to remove is ignored, so the
// result cannot climb above "/", and an empty path gives "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string_view p = path;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out;
}

std::string ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {{".html", "text/html; charset=utf-8"},
                                                                         {".htm", "text/html; charset=utf-8"},
                                                                         {".css", "text/css; charset=utf-8"},
                                                                         {".js", "text/javascript; charset=utf-8"},
                                                                         {".mjs", "text/javascript; charset=utf-8"},
                                                                         {".json", "application/json"},
                                                                         {".svg", "image/svg+xml"},
                                                                         {".png", "image/png"},
                                                                         {".jpg", "image/jpeg"},
                                                                         {".jpeg", "image/jpeg"},
                                                                         {".gif", "image/gif"},
                                                                         {".webp", "image/webp"},
                                                                         {".ico", "image/vnd.microsoft.icon"},
                                                                         {".wasm", "application/wasm"},
                                                                         {".woff", "font/woff"},
                                                                         {".woff2", "font/woff2"},
                                                                         {".ttf", "font/ttf"},
                                                                         {".txt", "text/plain; charset=utf-8"},
                                                                         {".map", "application/json"},
                                                                         {".webmanifest", "application/manifest+json"}};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot));
  // "LOGO.PNG" is thus found as ".png". The cast to unsigned char is needed because tolower is
  // undefined for negative values other than EOF.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Parameters and letter case do not count: "Text/HTML; charset=utf-8" is compared as "text/html".
// Formats such as PNG or WOFF2 are compressed already and give false, as does a value that is no
// plain type/subtype.
bool Compressible(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  if (t.empty() || t.find('/') == std::string_view::npos || t.find(' ') != std::string_view::npos) return false;
  std::string mt(t);
  for (char& c : mt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mt == "image/svg+xml" || mt == "text/javascript" || mt == "application/json" || mt == "application/wasm" ||
         mt == "application/javascript" || mt.rfind("text/", 0) == 0;
}

// True just for a caller resolved as a browser whose Accept-Encoding admits gzip. The first gzip
// entry decides: "br, gzip;q=0.5" gives true and "gzip;q=0" gives false. Without such an entry the
// answer is false.
bool CompressFor(const http::Request& req) {
  auto kind = callorigin::Resolve(req.ctx);
  if (!kind.ok() || *kind != callorigin::CallerKind::kBrowser) return false;
  std::string_view ae;
  // The header is held in a local string because the views cut from it below point into it.
  std::string header = req.headers.GetOr("Accept-Encoding");
  ae = header;
  while (true) {
    size_t comma = ae.find(',');
    std::string_view part = base::strings::TrimBlanks(ae.substr(0, comma));
    size_t semi = part.find(';');
    std::string_view coding = base::strings::TrimBlanks(part.substr(0, semi));
    if (coding == "gzip") {
      std::string_view params =
          semi == std::string_view::npos ? std::string_view() : base::strings::TrimBlanks(part.substr(semi + 1));
      if (params.rfind("q=", 0) != 0) return true;
      std::string q(params.substr(2));
      char* end = nullptr;
      double v = std::strtod(q.c_str(), &end);
      // A weight that is missing or not wholly a number counts as a refusal, so the file goes out
      // uncompressed.
      if (q.empty() || *end != '\0') return false;
      return v > 0;
    }
    if (comma == std::string_view::npos) return false;
    ae = ae.substr(comma + 1);
  }
}

namespace {

// Compares weakly, as If-None-Match calls for: a W/ prefix on either side is ignored, so W/"x"
// matches "x".
bool ETagMatches(std::string_view list, std::string_view etag) {
  if (base::strings::TrimBlanks(list) == "*") return true;
  auto strip = [](std::string_view t) {
    t = base::strings::TrimBlanks(t);
    if (t.rfind("W/", 0) == 0) t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (strip(list.substr(0, comma)) == strip(etag)) return true;
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return false;
}

}  // namespace

// Takes the tag from the response headers, so a caller must set ETag before the call.
// If-None-Match is looked at before Range: a client that already holds the content gets a 304 even
// if it asked for a part.
void ServeContent(http::ResponseWriter& w, http::Request& req, std::string_view body) {
  std::string etag = w.headers().GetOr("ETag");
  w.headers().Set("Accept-Ranges", "bytes");
  if (auto inm = req.headers.Get("If-None-Match"); inm && !etag.empty() && ETagMatches(*inm, etag)) {
    if (req.method == "GET" || req.method == "HEAD") {
      // A 304 has no body, so the headers that describe one are removed first.
      w.headers().Del("Content-Type");
      w.headers().Del("Content-Length");
      w.headers().Del("Content-Encoding");
      w.WriteHeader(304);
      return;
    }
  }
  size_t size = body.size();
  auto range = req.headers.Get("Range");
  if (range && req.method == "GET") {
    // If-Range is compared exactly, without dropping W/, because joining parts needs identical
    // bytes. On a mismatch the range is forgotten and the whole body is sent with status 200.
    if (auto ir = req.headers.Get("If-Range"); ir && (etag.empty() || base::strings::TrimBlanks(*ir) != etag))
      range.reset();
  }
  // A list of several ranges or another unit does not enter this branch and gets the whole body.
  if (range && range->rfind("bytes=", 0) == 0 && range->find(',') == std::string::npos) {
    std::string byte_range = std::string(base::strings::TrimBlanks(std::string_view(*range).substr(6)));
    size_t dash = byte_range.find('-');
    bool valid = dash != std::string::npos;
    uint64_t start = 0, end = 0;
    if (valid) {
      std::string a = byte_range.substr(0, dash), b = byte_range.substr(dash + 1);
      auto num = [](const std::string& s, uint64_t& out) {
        // At most 18 digits fit in 64 bits, so stoull cannot throw here. Signs and blanks are
        // refused as well.
        if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        out = std::stoull(s);
        return true;
      };
      // No first number means the last n bytes: for a body of 1000 bytes, "bytes=-200" gives
      // 800-999 and "bytes=-5000" is cut to 0-999. An empty body has no last bytes, so it gives
      // 416.
      if (a.empty()) {
        uint64_t n = 0;
        valid = num(b, n) && n > 0;
        if (valid) {
          if (n > size) n = size;
          start = size - n;
          end = size == 0 ? 0 : size - 1;
          valid = size > 0;
        }
      } else {
        // For a body of 1000 bytes, "bytes=200-" gives 200-999, "bytes=200-5000" is cut to 200-999
        // and "bytes=1000-" is invalid. Since start < size holds here, size - 1 cannot wrap
        // around.
        valid = num(a, start) && start < size;
        if (valid) {
          end = size - 1;
          if (!b.empty()) {
            uint64_t e = 0;
            valid = num(b, e) && e >= start;
            if (valid && e < end) end = e;
          }
        }
      }
    }
    if (!valid) {
      // The refusal names the full size, so the client can ask again with a range that fits.
      w.headers().Set("Content-Range", fmt::format("bytes */{}", size));
      http::WriteText(w, 416, "invalid range: failed to overlap");
      return;
    }
    w.headers().Set("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
    // The end is inclusive, hence the + 1: 800-999 is 200 bytes.
    w.headers().Set("Content-Length", std::to_string(end - start + 1));
    w.WriteHeader(206);
    if (req.method != "HEAD") (void)w.Write(body.substr(start, end - start + 1));
    return;
  }
  w.headers().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (req.method != "HEAD") (void)w.Write(body);
}

// The handler holds a share of the tree, so the view that ReadFile returns stays valid until the
// body is written. "/" stands for the index page, and the leading slash is cut off because the
// tree's paths have none.
http::Handler StaticFileServer(std::shared_ptr<const FileTree> tree) {
  return [tree](http::ResponseWriter& w, http::Request& req) {
    std::string path = CleanPath(req.path);
    if (path == "/") path = "/index.html";
    auto data = tree->ReadFile(std::string_view(path).substr(1));
    if (!data) {
      http::WriteText(w, 404, "404 page not found");
      return;
    }
    // A type set by an outer handler is kept.
    if (!w.headers().Has("Content-Type")) w.headers().Set("Content-Type", ContentTypeFor(path));
    ServeContent(w, req, *data);
  };
}

namespace {

std::optional<std::string> Gzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  // deflateBound gives the worst case for this input, so a single call with Z_FINISH can complete
  // the stream. Another result than Z_STREAM_END is treated as a failure.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

// Uses the first 16 bytes of the SHA-256, written as 32 hex digits in the double quotes that an
// ETag needs. The same content thus gets the same tag after a restart.
std::string ETagOf(std::string_view body) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", d[i]);
  return "\"" + hex + "\"";
}

// Files under /assets/ may be reused for a year (31536000 seconds) without asking, so changed
// content there needs a new name. For other paths, no-cache lets a browser keep a copy but makes
// it check the tag before each use.
std::string_view CacheControlFor(std::string_view key) {
  return key.rfind("/assets/", 0) == 0 ? "private, max-age=31536000, immutable" : "no-cache";
}

// What is known of one web UI file once captured; never changed after it is published.
struct CapturedAsset {
  // The tag of the uncompressed body; the gzip form is sent with "-gzip" added inside the quotes.
  std::string etag;
  std::string content_type;
  // Empty when the body is under 1024 bytes, its type is not worth compressing or the compression
  // failed.
  std::optional<std::string> gzip;
  // The captured body and the whole header of a plain 200 answer in either form, as the
  // ordinary path writes it.
  std::string body;
  std::string plain_fields, gzip_fields;
};

// One web UI file's slot. The first capture fills `captured` under `capture_mu` and then
// publishes it through `ready`, so an answer reads it without the lock.
struct DeliveredAsset {
  base::Mutex capture_mu;
  std::unique_ptr<const CapturedAsset> captured GUARDED_BY(capture_mu);
  // Points at the object that `captured` owns. It goes from null to that object once and is not
  // reset, so a pointer read from it is good for as long as the slot exists.
  std::atomic<const CapturedAsset*> ready{nullptr};

  // The acquire pairs with the release in Capture: whoever sees the pointer also sees the finished
  // fields behind it.
  const CapturedAsset* Ready() const { return ready.load(std::memory_order_acquire); }
};

// Header names a prebuilt answer writes; one already set by an outer handler sends the request
// the ordinary way, so nothing is written twice.
constexpr std::string_view kPrebuiltNames[] = {"Cache-Control",    "Vary",          "ETag",          "Content-Type",
                                               "Content-Encoding", "Accept-Ranges", "Content-Length"};

// True when CleanPath would return the path unchanged, which lets a lookup skip building a new
// string. "/" passes, while "/a/", "/a//b" and "/a/.." do not.
bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() > 1 && p.back() == '/') return false;
  return p.find("//") == std::string_view::npos && p.find("/./") == std::string_view::npos &&
         p.find("/../") == std::string_view::npos && !p.ends_with("/.") && !p.ends_with("/..");
}

// Holds the slots in one of two ways. A tree that lists its files has them in fixed_, whose set of
// keys does not change after construction; for another tree they are made on demand in cache_
// under mu_. Just the first kind can be answered by ServePrebuilt.
class AssetDelivery {
 public:
  AssetDelivery(http::Handler files, const FileTree& tree) : files_(std::move(files)) {
    // A tree that lists its files gets a map fixed now: requests read it without a lock.
    if (auto paths = tree.List()) {
      for (const auto& path : *paths) fixed_.emplace("/" + path, std::make_unique<DeliveredAsset>());
      // "/" gets a slot of its own beside "/index.html", so the same page is captured once for
      // each of the two paths.
      if (fixed_.count("/index.html")) fixed_.emplace("/", std::make_unique<DeliveredAsset>());
      listed_ = true;
    }
  }

  // Answers a plain GET or HEAD of a captured file from its prebuilt header, on any thread, in one
  // gathered write. False when the request needs the ordinary path.
  bool ServePrebuilt(http::ResponseWriter& w, http::Request& req) const {
    if (!listed_ || (req.method != "GET" && req.method != "HEAD")) return false;
    DeliveredAsset* entry = Fixed(req.path);
    const CapturedAsset* asset = entry != nullptr ? entry->Ready() : nullptr;
    if (asset == nullptr) return false;
    // These may end in a 304 or a 206, which the prebuilt header cannot express; ServeContent
    // decides them.
    if (req.headers.Has("If-None-Match") || req.headers.Has("Range")) return false;
    for (const auto& field : w.headers().fields()) {
      for (std::string_view name : kPrebuiltNames) {
        if (httpmsg::HeaderNameEqual(field.first, name)) return false;
      }
    }
    bool head = req.method == "HEAD";
    if (asset->gzip && CompressFor(req)) {
      // A HEAD sends the same header, with the length a GET would have, and no body.
      w.WritePrebuilt(200, asset->gzip_fields, head ? std::string_view() : std::string_view(*asset->gzip));
    } else {
      w.WritePrebuilt(200, asset->plain_fields, head ? std::string_view() : std::string_view(asset->body));
    }
    return true;
  }

  // The ordinary path: finds the slot, fills it on first use and answers from it. Methods other
  // than GET and HEAD go straight to the file server.
  void Serve(http::ResponseWriter& w, http::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return files_(w, req);
    std::string key = CleanPath(req.path);
    if (listed_) {
      DeliveredAsset* entry = Fixed(key);
      // Not a file of the tree: the file server's own answer (a 404), never cached.
      if (entry == nullptr) return files_(w, req);
      if (const CapturedAsset* asset = entry->Ready()) return Answer(*asset, key, w, req);
      // Hashing and compressing take a while: not on an I/O thread.
      w.Offload([this, entry, key, &w, &req] {
        const CapturedAsset* asset = Capture(*entry, req, key);
        if (asset == nullptr) return files_(w, req);
        Answer(*asset, key, w, req);
      });
      return;
    }
    // A shared pointer, because another request may erase the slot from the map while this one
    // still uses it.
    std::shared_ptr<DeliveredAsset> entry;
    {
      // mu_ covers just the lookup; capturing under it would make requests for other files wait
      // too.
      base::MutexLock lk(mu_);
      auto& slot = cache_[key];
      if (!slot) slot = std::make_shared<DeliveredAsset>();
      entry = slot;
    }
    if (const CapturedAsset* asset = entry->Ready()) return Answer(*asset, key, w, req);
    w.Offload([this, entry, key, &w, &req] {
      const CapturedAsset* asset = Capture(*entry, req, key);
      if (asset == nullptr) {
        base::MutexLock lk(mu_);
        auto it = cache_.find(key);
        // Drops the slot of a failed capture, so requests for paths that do not exist do not pile
        // up in the map. The comparison spares a newer slot that another request has put under the
        // same key.
        if (it != cache_.end() && it->second == entry) cache_.erase(it);
        return files_(w, req);
      }
      Answer(*asset, key, w, req);
    });
  }

 private:
  DeliveredAsset* Fixed(std::string_view path) const {
    auto it = IsCleanPath(path) ? fixed_.find(path) : fixed_.find(CleanPath(path));
    return it == fixed_.end() ? nullptr : it->second.get();
  }

  // Sets the headers before handing over, because ServeContent reads the ETag from them to judge
  // conditional requests.
  void Answer(const CapturedAsset& asset, const std::string& key, http::ResponseWriter& w, http::Request& req) {
    w.headers().Set("Cache-Control", std::string(CacheControlFor(key)));
    if (asset.gzip) {
      // Added for the uncompressed answer too: a cache must know that the form depends on
      // Accept-Encoding, whichever one it stored.
      w.headers().Add("Vary", "Accept-Encoding");
      if (CompressFor(req)) {
        std::string etag = asset.etag;
        // Inserts before the closing quote, so "x" becomes "x-gzip". The two forms differ in their
        // bytes and need different tags, or ranges of one could be joined to the other.
        etag.insert(etag.size() - 1, "-gzip");
        w.headers().Set("ETag", etag);
        w.headers().Set("Content-Type", asset.content_type);
        w.headers().Set("Content-Encoding", "gzip");
        ServeContent(w, req, *asset.gzip);
        return;
      }
    }
    w.headers().Set("ETag", asset.etag);
    files_(w, req);
  }

  // Runs the file server once for the entry (later callers wait for the first) and gives what it
  // captured. A failed capture leaves the entry unready (null), so a later request tries again.
  const CapturedAsset* Capture(DeliveredAsset& entry, const http::Request& trigger, const std::string& key) {
    // Held during the whole capture, so simultaneous first requests do the hashing and compressing
    // once; the waiting ones then find the result on the next line.
    base::MutexLock lk(entry.capture_mu);
    if (entry.captured) return entry.captured.get();
    if (trigger.ctx.Err()) return nullptr;
    // A fresh GET instead of the trigger itself: a HEAD would record no body, and a copied Range
    // or If-None-Match could record a 206 or a 304.
    http::Request get;
    get.method = "GET";
    get.path = trigger.path;
    get.raw_query = trigger.raw_query;
    get.host = trigger.host;
    get.headers.Set("Host", trigger.host);
    get.ctx = trigger.ctx;
    get.tls = trigger.tls;
    http::Recorder rec;
    files_(rec, get);
    auto& res = rec.response();
    // Only a full, unencoded 200 is kept; a 404 or an already compressed body leaves the slot
    // empty.
    if (res.status != 200 || res.headers.Has("Content-Encoding")) return nullptr;
    auto asset = std::make_unique<CapturedAsset>();
    asset->etag = ETagOf(res.body);
    asset->content_type = res.headers.GetOr("Content-Type");
    if (res.body.size() >= 1024 && Compressible(asset->content_type)) {
      asset->gzip = Gzip(res.body);
      // A failed compression is just logged; the file is then kept in its plain form alone.
      if (!asset->gzip) base::log::Printf("windowhost: compress {}: {}", trigger.path, "gzip failed");
    }
    // The header of each form, in the order the ordinary path writes it.
    std::string_view cache = CacheControlFor(key);
    std::string_view vary = asset->gzip ? "Vary: Accept-Encoding\r\n" : "";
    asset->plain_fields = fmt::format(
        "Cache-Control: {}\r\n{}ETag: {}\r\nContent-Type: {}\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\n", cache,
        vary, asset->etag, asset->content_type, res.body.size());
    if (asset->gzip) {
      std::string etag = asset->etag;
      etag.insert(etag.size() - 1, "-gzip");
      asset->gzip_fields = fmt::format(
          "Cache-Control: {}\r\n{}ETag: {}\r\nContent-Type: {}\r\nContent-Encoding: gzip\r\nAccept-Ranges: "
          "bytes\r\nContent-Length: {}\r\n",
          cache, vary, etag, asset->content_type, asset->gzip->size());
    }
    // The body is moved last, after its tag, compressed form and length have been taken from it.
    asset->body = std::move(res.body);
    entry.captured = std::move(asset);
    // Must follow the assignment above: once the pointer is stored, other threads read the object
    // without a lock, so it may not change any more.
    entry.ready.store(entry.captured.get(), std::memory_order_release);
    return entry.captured.get();
  }

  http::Handler files_;
  bool listed_ = false;
  // Filled in the constructor and not changed later, which is what lets requests search it without
  // a lock.
  std::map<std::string, std::unique_ptr<DeliveredAsset>, std::less<>> fixed_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<DeliveredAsset>> cache_ GUARDED_BY(mu_);
};

}  // namespace

// Tries three steps in order: the host marker, the prebuilt answer, then the chain around Serve.
// The first request for a file therefore passes through the chain and captures it, while later
// plain ones are answered before the chain is reached.
http::Handler NewAssetHandler(std::shared_ptr<const FileTree> frontend, std::optional<http::Middleware> chain) {
  auto delivery = std::make_shared<AssetDelivery>(StaticFileServer(frontend), *frontend);
  http::Handler h = [delivery](http::ResponseWriter& w, http::Request& req) { delivery->Serve(w, req); };
  // The application's routes may read files: they run where blocking is allowed.
  if (chain && *chain) h = http::Blocking((*chain)(h));
  return [h, delivery](http::ResponseWriter& w, http::Request& req) {
    // Comes first, so a file or route of the same path cannot take its place; no-store keeps
    // browsers from reusing an old copy.
    if (req.path == kHostMarkerPath) {
      w.headers().Set("Content-Type", "application/javascript");
      w.headers().Set("Cache-Control", "no-store");
      w.headers().Set("Content-Length", std::to_string(kHostMarkerScript.size()));
      w.WriteHeader(200);
      if (auto err = w.Write(kHostMarkerScript)) base::log::Printf("windowhost: write host marker: {}", err);
      return;
    }
    // The embedded files of the web UI, once captured, never meet the application's routes
    // (which answer paths of their own) nor a lock.
    if (delivery->ServePrebuilt(w, req)) return;
    h(w, req);
  };
}

}  // namespace platform::webapp::assets
