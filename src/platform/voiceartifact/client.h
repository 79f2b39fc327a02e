#pragma once
// Downloads a speech model archive: one GET whose whole body goes to a writer.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/httpclient/client.h"

namespace platform::voiceartifact {

// Receives the body piece by piece; an error stops the transfer and is returned.
using Writer = std::function<base::Error(std::string_view)>;

// A whole model archive may take long on a slow line, but not forever.
inline constexpr base::Duration kRequestTimeout = std::chrono::hours(2);

class Client {
 public:
  // The HTTP client of every request; redirects are followed.
  explicit Client(httpclient::Client http = DefaultHTTP()) : http_(std::move(http)) {}

  // Writes the body of `url` to `writer` when the answer is 2xx; any other status fails with
  // "download returned 404 Not Found".
  base::Error Fetch(const base::Context& ctx, const std::string& url, const Writer& writer) const;

  static httpclient::Client DefaultHTTP() {
    httpclient::Client c;
    c.timeout = kRequestTimeout;
    c.follow_redirects = true;
    return c;
  }

 private:
  httpclient::Client http_;
};

}  // namespace platform::voiceartifact
