/*
 * Runs one GET in which the status is judged when the head arrives and the body is streamed to the
 * caller's writer, so the archive is not collected here.
 */
#include "platform/voiceartifact/client.h"

#include "base/format.h"
#include "platform/httpmsg/message.h"

namespace platform::voiceartifact {

base::Error Client::Fetch(const base::Context& ctx, const std::string& url, const Writer& writer) const {
  httpclient::Handlers handlers;
  handlers.on_head = [](const httpclient::Response& r) -> base::Error {
    if (r.status >= 200 && r.status <= 299) return {};
    std::string_view reason = httpmsg::StatusText(static_cast<int>(r.status));
    // Without a reason phrase the message ends at the number, with no trailing space.
    if (reason.empty()) return base::Errorf("download returned {}", r.status);
    return base::Errorf("download returned {} {}", r.status, reason);
  };
  handlers.on_body = [&writer](std::string_view piece) { return writer(piece); };
  auto got = httpclient::Get(ctx, url, {"User-Agent: Tarnwick Voice model downloader"}, http_, handlers);
  if (!got.ok()) return got.error();
  return {};
}

}  // namespace platform::voiceartifact
