/*
 * Fetches the release notes of a version over HTTPS from the host that serves the update manifest.
 * Read derives the notes address from the manifest address, then follows redirects itself, one Get
 * per turn, checking each target before it is requested. The handlers judge the head before the
 * body is taken in and cap the size as pieces arrive. One deadline spans the whole chain, and a
 * body is returned only for a 200 answer typed text/markdown.
 */
#include "platform/releasechangelog/changelog.h"

#include <chrono>

#include "base/format.h"
#include "platform/httpclient/url.h"

namespace platform::releasechangelog {
namespace {

using namespace std::chrono_literals;

// Counts the first request too: five requests allow four redirects, and a fifth redirect is
// refused.
constexpr int kMaxRequests = 5;
// Lets the loop tell a head it refused itself from a transport failure.
constexpr base::Sentinel kStopped{"changelog answer refused"};

base::Error InvalidOrigin() { return base::Error::New("invalid changelog origin"); }
base::Error LeftOrigin() { return base::Error::New("changelog redirect left configured origin"); }

}  // namespace

base::Result<std::string> Read(const base::Context& parent, const std::string& manifest_url, const std::string& version,
                               std::optional<httpclient::Client> given) {
  httpclient::URL manifest = TRY(httpclient::ParseURL(manifest_url));
  size_t at = manifest.path.find("/updates");
  if (at == std::string::npos || manifest.scheme != "https" || manifest.host.empty() || manifest.has_user_info) {
    return InvalidOrigin();
  }
  httpclient::URL notes = manifest;
  // The path /api/desktop/v1/updates/stable with version 1.4.0 becomes
  // /api/desktop/v1/changelog/1.4.0.
  notes.path = manifest.path.substr(0, at) + "/changelog/" + httpclient::EscapePathSegment(version);
  notes.has_query = notes.has_fragment = false;
  notes.raw_query.clear();
  notes.fragment.clear();

  httpclient::Client client = given ? *given : httpclient::Client{};
  if (!given) client.timeout = 5s;
  // Redirects are followed here, one request at a time, so each target meets the origin rule.
  client.follow_redirects = false;
  base::Clock& clock = client.clock != nullptr ? *client.clock : base::RealClock();
  // Set once, outside the loop, so a chain of redirects shares the 5 seconds instead of getting
  // them per request.
  auto [ctx, cancel] = base::WithTimeout(parent, 5s, clock);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  std::string url = notes.String();
  for (int requests = 1;; ++requests) {
    std::string body;
    bool too_large = false;
    httpclient::Handlers handlers;
    handlers.on_body = [&](std::string_view piece) -> base::Error {
      // Checked before the append, so the body never grows past the limit; exactly kMaxNotesBytes
      // still passes.
      if (body.size() + piece.size() > kMaxNotesBytes) {
        too_large = true;
        return base::Error::New("changelog too large");
      }
      body.append(piece);
      return {};
    };
    // Only a good answer's body is read: a redirect's is skipped, any other answer stops.
    std::optional<httpclient::Response> head;
    handlers.on_head = [&](const httpclient::Response& r) -> base::Error {
      head = r;
      if (r.status >= 300 && r.status < 400) {
        handlers.on_body = nullptr;
        return {};
      }
      if (r.status != 200 || !r.content_type.starts_with("text/markdown")) return kStopped;
      return {};
    };
    auto answer = httpclient::Get(ctx, url, {"Accept: text/markdown"}, client, handlers);
    if (!answer.ok() && base::Is(answer.error(), kStopped) && head) {
      return base::Errorf("changelog unavailable (HTTP {})", head->status);
    }
    if (!answer.ok()) {
      // The flag outranks the client's error, so the text stays the same whatever the client made
      // of the refusal.
      if (too_large) return base::Error::New("changelog too large");
      return answer.error();
    }
    if (!answer->location.empty()) {
      auto target = httpclient::ParseURL(answer->location);
      if (requests >= kMaxRequests || !target.ok() || target->scheme != "https" ||
          target->HostPort() != notes.HostPort() || target->has_user_info) {
        return LeftOrigin();
      }
      url = answer->location;
      continue;
    }
    // Catches a redirect status without a Location, which on_head lets through.
    if (answer->status != 200 || !answer->content_type.starts_with("text/markdown")) {
      return base::Errorf("changelog unavailable (HTTP {})", answer->status);
    }
    return body;
  }
}

}  // namespace platform::releasechangelog
