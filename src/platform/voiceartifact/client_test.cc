/*
 * Runs the client against a local TLS server whose routes give a body, a redirect to it and a 404.
 * The cases cover the bytes delivered, the text of a refused status and an error raised by the
 * writer.
 */
#include "platform/voiceartifact/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/httpclient/testing/tls_server.h"

namespace platform::voiceartifact {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

http::Handler Routes() {
  return [](http::ResponseWriter& w, http::Request& req) {
    if (req.path == "/model.tar.bz2") {
      // The body echoes the request's User-Agent, so comparing the body also checks the header the
      // client sent.
      w.WriteHeader(200);
      (void)w.Write("agent:" + req.headers.Get("User-Agent").value_or(""));
    } else if (req.path == "/moved") {
      w.headers().Set("Location", "/model.tar.bz2");
      w.WriteHeader(302);
    } else {
      http::WriteText(w, 404, "no");
    }
  };
}

TEST(FetchTest, WritesTheBodyOfA2xxAnswerAndRefusesOthers) {
  httpclient::testing::TLSServer server(Routes());
  // Starts from DefaultHTTP because the "/moved" case depends on its follow_redirects.
  Client client(server.Trusting(Client::DefaultHTTP()));
  base::Context ctx = base::Context::Background();
  // Both paths have to end in the same body; for "/moved" this also shows that the User-Agent is
  // sent again after the redirect.
  for (std::string path : {"/model.tar.bz2", "/moved"}) {
    std::string body;
    EXPECT_THAT(client.Fetch(ctx, server.Origin() + path,
                             [&](std::string_view piece) -> base::Error {
                               body.append(piece);
                               return {};
                             }),
                IsOk());
    EXPECT_EQ(body, "agent:Tarnwick Voice model downloader");
  }
  std::string body;
  EXPECT_THAT(client.Fetch(ctx, server.Origin() + "/gone",
                           [&](std::string_view piece) -> base::Error {
                             body.append(piece);
                             return {};
                           }),
              ErrorText("download returned 404 Not Found"));
  // The 404 answer does have a body, "no", and none of it may reach the writer, or an error page
  // could end up in the archive.
  EXPECT_EQ(body, "");
  // The writer's failure is the fetch's.
  static constexpr base::Sentinel kFull{"disk full"};
  EXPECT_THAT(client.Fetch(ctx, server.Origin() + "/model.tar.bz2",
                           [](std::string_view) -> base::Error { return base::Error(kFull); }),
              base::testing::ErrorIs(&kFull));
}

}  // namespace
}  // namespace platform::voiceartifact
