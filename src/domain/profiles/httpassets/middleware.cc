/*
 * Paths are split at their slashes, and one with exactly three parts starting with "profiles" is
 * answered from Owner::ImageAsset; the rest go to the wrapped handler.
 */
#include "domain/profiles/httpassets/middleware.h"

#include <string_view>
#include <vector>

#include "domain/profiles/owner.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles::httpassets {
namespace {

namespace http = platform::http;

// Empty parts are kept, so "a/b/" gives three and "" gives one. The views point into the
// argument's text.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find('/');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

http::Middleware Middleware(Owner& owner) {
  return [&owner](http::Handler next) -> http::Handler {
    return [&owner, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      std::string_view rest = req.path;
      constexpr std::string_view kPrefix = "/identity-images/";
      // A path without the prefix stays whole. Its leading slash yields an empty first part, so
      // "/profiles/work/a.png" has four parts and is passed on.
      if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
      std::vector<std::string_view> parts = Split(rest);
      if (parts.size() != 3 || parts[0] != "profiles") return next(w, req);
      if (req.method != "GET" && req.method != "HEAD") {
        w.headers().Set("Allow", "GET, HEAD");
        http::WriteText(w, 405, "method not allowed");
        return;
      }
      // Unknown Profile, bad, stale or oversized name: all look the same from outside.
      base::Result<ImageFile> image = owner.ImageAsset(std::string(parts[1]), parts[2]);
      platform::httpmsg::Response resp;
      if (!image.ok() || !platform::imageasset::ServeFile(resp, req, image->path, image->content_type)) {
        http::WriteText(w, 404, "404 page not found");
        return;
      }
      http::WriteResponse(w, resp);
    };
  };
}

}  // namespace domain::profiles::httpassets
