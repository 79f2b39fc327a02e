/*
 * Turns a matching path into a lookup and a file response. The rest of the path is cut into five
 * parts; the Profile part finds an Owner, the Owner maps the Agent and file name to a file, and
 * ServeFile fills the response from it.
 */
#include "domain/agents/httpassets/middleware.h"

#include <string_view>
#include <vector>

#include "domain/agents/owner.h"
#include "platform/imageasset/imageasset.h"

namespace domain::agents::httpassets {
namespace {

namespace http = platform::http;

// Keeps empty parts, so "a//b" gives three and a trailing "/" adds one. The views point into the
// caller's string.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find('/');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

void NotFound(http::ResponseWriter& w) { http::WriteText(w, 404, "404 page not found"); }

}  // namespace

http::Middleware Middleware(Owners* owners) {
  return [owners](http::Handler next) -> http::Handler {
    return [owners, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
      std::string_view rest = req.path;
      constexpr std::string_view kPrefix = "/identity-images/";
      if (!rest.starts_with(kPrefix)) return next(w, req);
      rest.remove_prefix(kPrefix.size());
      std::vector<std::string_view> parts = Split(rest);
      if (parts.size() != 5 || parts[0] != "profiles" || parts[2] != "agents") return next(w, req);
      // Checked only after the path has matched, so other paths still reach next when there are no
      // owners.
      if (owners == nullptr) return NotFound(w);
      if (req.method != "GET" && req.method != "HEAD") {
        w.headers().Set("Allow", "GET, HEAD");
        http::WriteText(w, 405, "method not allowed");
        return;
      }
      base::Result<std::shared_ptr<Owner>> owner = owners->ResolveAgents(std::string(parts[1]));
      if (!owner.ok() || !*owner) return NotFound(w);
      // An unknown Agent, a stale or foreign name and an unservable file all look the same.
      base::Result<AvatarFile> file = (*owner)->AvatarAsset(parts[3], parts[4]);
      // Filled apart from w, so a refusal by ServeFile leaves w free for the 404.
      platform::httpmsg::Response resp;
      if (!file.ok() || !platform::imageasset::ServeFile(resp, req, file->path, file->media_type)) return NotFound(w);
      http::WriteResponse(w, resp);
    };
  };
}

}  // namespace domain::agents::httpassets
