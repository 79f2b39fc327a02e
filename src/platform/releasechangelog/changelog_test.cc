/*
 * Runs Read against a local TLS server whose routes answer by version, covering the notes
 * themselves, the redirect limit, the origin rule, the size limit and the checks on the manifest
 * address. ReadVersion builds a manifest address with a query and a fragment and passes the client
 * that the server's Trusting returns. The handler counts requests, so a test can also show that
 * nothing was sent.
 */
#include "platform/releasechangelog/changelog.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/httpclient/testing/tls_server.h"

namespace platform::releasechangelog {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

// /api/desktop/v1/changelog/<version> answers by version: "1.4.0" the notes, "ok-<n>" n
// bytes, "plain" text/plain, "missing" 404, "hop-<n>" a chain of n same-origin redirects,
// "away" a redirect to another host, "insecure" one to plain HTTP, "user" one with user info.
class ChangelogTest : public ::testing::Test {
 protected:
  http::Handler Routes() {
    return [this](http::ResponseWriter& w, http::Request& req) {
      // Counted before the path check, so a request to a wrong path shows up as well.
      ++requests_;
      std::string prefix = "/api/desktop/v1/changelog/";
      if (!req.path.starts_with(prefix)) return http::WriteText(w, 404, "no");
      std::string v = req.path.substr(prefix.size());
      auto markdown = [&](std::string body) {
        w.headers().Set("Content-Type", "text/markdown; charset=utf-8");
        w.WriteHeader(200);
        (void)w.Write(body);
      };
      auto redirect = [&](std::string to) {
        w.headers().Set("Location", to);
        w.WriteHeader(302);
      };
      // Echoes the Accept header into the notes, so the expected text also proves what Read sent.
      if (v == "1.4.0") return markdown("## 1.4.0\n- " + req.headers.Get("Accept").value_or("") + "\n");
      if (v.starts_with("ok-")) return markdown(std::string(std::stoul(v.substr(3)), 'm'));
      if (v == "plain") {
        w.headers().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        (void)w.Write("notes");
        return;
      }
      if (v.starts_with("hop-")) {
        int n = std::stoi(v.substr(4));
        // hop-3 leads to hop-2, hop-1 and then 1.4.0: n redirects and n + 1 requests.
        return redirect(n <= 1 ? prefix + "1.4.0" : prefix + "hop-" + std::to_string(n - 1));
      }
      // The port stays the same and only the host name differs, which is enough to leave the
      // origin.
      if (v == "away") return redirect("https://localhost:" + std::to_string(server_.port()) + prefix + "1.4.0");
      if (v == "insecure") return redirect("http://127.0.0.1:" + std::to_string(server_.port()) + prefix + "1.4.0");
      if (v == "user") return redirect("https://me@127.0.0.1:" + std::to_string(server_.port()) + prefix + "1.4.0");
      http::WriteText(w, 404, "no");
    };
  }
  base::Result<std::string> ReadVersion(const std::string& version) {
    // The channel query and the fragment must not reach the notes address.
    return Read(base::Context::Background(), server_.Origin() + "/api/desktop/v1/updates/stable?channel=x#f", version,
                server_.Trusting());
  }
  // Declared before server_, whose handler uses it, so it is built first and destroyed last.
  std::atomic<int> requests_{0};
  httpclient::testing::TLSServer server_{Routes()};
};

TEST_F(ChangelogTest, ReadsTheNotesOfAVersion) {
  auto notes = ReadVersion("1.4.0");
  ASSERT_THAT(notes.error(), IsOk());
  EXPECT_EQ(*notes, "## 1.4.0\n- text/markdown\n");
  // Four redirects make five requests: still within the limit.
  EXPECT_EQ(*ReadVersion("hop-4"), "## 1.4.0\n- text/markdown\n");
}

TEST_F(ChangelogTest, RefusesAnswersAndRedirectsOffTheRules) {
  struct Case {
    std::string version;
    const char* error;
  };
  // hop-5 meets its fifth redirect on request five, so it fails on the count although every target
  // keeps to the origin; ok-1048577 is one byte over 1 << 20.
  for (const Case& c : std::vector<Case>{
           {"hop-5", "changelog redirect left configured origin"},
           {"away", "changelog redirect left configured origin"},
           {"insecure", "changelog redirect left configured origin"},
           {"user", "changelog redirect left configured origin"},
           {"plain", "changelog unavailable (HTTP 200)"},
           {"missing", "changelog unavailable (HTTP 404)"},
           {"ok-1048577", "changelog too large"},
       }) {
    EXPECT_THAT(ReadVersion(c.version).error(), ErrorText(c.error)) << c.version;
  }
  // Exactly 1 << 20 bytes: the limit itself is still allowed.
  auto exact = ReadVersion("ok-1048576");
  ASSERT_THAT(exact.error(), IsOk());
  EXPECT_EQ(exact->size(), 1048576u);
}

TEST_F(ChangelogTest, RefusesAManifestAddressOffTheOriginBeforeAnyRequest) {
  std::string port = std::to_string(server_.port());
  // In turn: no /updates in the path, plain HTTP, user info, an empty host.
  for (const std::string& url : {"https://127.0.0.1:" + port + "/api/desktop/v1/feeds/stable",
                                 "http://127.0.0.1:" + port + "/api/desktop/v1/updates/stable",
                                 "https://me@127.0.0.1:" + port + "/api/desktop/v1/updates/stable",
                                 std::string("https:///api/desktop/v1/updates/stable")}) {
    EXPECT_THAT(Read(base::Context::Background(), url, "1.4.0", server_.Trusting()).error(),
                ErrorText("invalid changelog origin"))
        << url;
  }
  EXPECT_EQ(requests_.load(), 0);
}

}  // namespace
}  // namespace platform::releasechangelog
