#include "platform/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/httpclient/testing/tls_server.h"

namespace platform::httpclient {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::IsOk;

http::Handler Routes() {
  return [](http::ResponseWriter& w, http::Request& req) {
    if (req.path == "/text") {
      w.headers().Set("Content-Type", "text/markdown; charset=utf-8");
      w.headers().Set("X-Accept", req.headers.Get("Accept").value_or(""));
      w.WriteHeader(200);
      (void)w.Write("# Notes\n" + req.headers.Get("Accept").value_or(""));
    } else if (req.path == "/hop") {
      w.headers().Set("Location", "/text");
      w.WriteHeader(302);
      (void)w.Write("moved");
    } else if (req.path == "/echo") {
      w.headers().Set("Content-Type", "text/plain");
      w.WriteHeader(201);
      (void)w.Write(req.method + " " + req.headers.Get("Content-Type").value_or("-") + " " +
                    req.headers.Get("Expect").value_or("-") + " " + req.body);
    } else if (req.path == "/big") {
      w.headers().Set("Content-Length", std::to_string(300000));
      w.WriteHeader(200);
      (void)w.Write(std::string(300000, 'b'));
    } else {
      http::WriteText(w, 404, "no");
    }
  };
}

class ClientTest : public ::testing::Test {
 protected:
  base::Result<Response> Fetch(const std::string& path, const Client& c, std::string* body = nullptr) {
    Handlers h;
    h.on_body = [body](std::string_view piece) -> base::Error {
      if (body != nullptr) body->append(piece);
      return {};
    };
    return Get(base::Context::Background(), server_.Origin() + path, {"Accept: text/markdown"}, c, h);
  }
  testing::TLSServer server_{Routes()};
};

TEST_F(ClientTest, AnswersAndRedirects) {
  std::string body;
  auto r = Fetch("/text", server_.Trusting(), &body);
  ASSERT_THAT(r.error(), IsOk());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(body, "# Notes\ntext/markdown");

  body.clear();
  r = Fetch("/hop", server_.Trusting(), &body);
  ASSERT_THAT(r.error(), IsOk());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->location, server_.Origin() + "/text");

  body.clear();
  Client follow = server_.Trusting();
  follow.follow_redirects = true;
  r = Fetch("/hop", follow, &body);
  ASSERT_THAT(r.error(), IsOk());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, "# Notes\ntext/markdown");
  EXPECT_EQ(r->url, server_.Origin() + "/text");

  r = Fetch("/missing", server_.Trusting());
  ASSERT_THAT(r.error(), IsOk());
  EXPECT_EQ(r->status, 404);
}

// The method and the body go out as given, binary bytes and an empty body included, with no
// "Expect: 100-continue" stall.
TEST_F(ClientTest, SendsAMethodWithABody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want;
  };
  std::string large(200000, 'x');
  large[7] = '\0';
  for (const Case& c : std::vector<Case>{
           {"POST", std::string("{\"a\":1}"), "POST application/json - {\"a\":1}"},
           {"PUT", std::string(""), "PUT application/json - "},
           {"POST", large, "POST application/json - " + large},
           {"DELETE", std::nullopt, "DELETE - - "},
       }) {
    std::string body;
    Handlers h;
    h.on_body = [&body](std::string_view piece) -> base::Error {
      body.append(piece);
      return {};
    };
    std::vector<std::string> headers;
    if (c.body) headers.push_back("Content-Type: application/json");
    std::optional<std::string_view> send;
    if (c.body) send = *c.body;
    auto r =
        Send(base::Context::Background(), c.method, server_.Origin() + "/echo", headers, send, server_.Trusting(), h);
    ASSERT_THAT(r.error(), IsOk()) << c.method;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(body, c.want) << c.method;
  }
}

// A setting libcurl refuses names itself: a URL past libcurl's input limit (8 MB) is refused when
// it is set, before anything is sent.
TEST_F(ClientTest, ARefusedSettingIsNamed) {
  const std::string url = server_.Origin() + "/" + std::string(8'000'001, 'a');
  EXPECT_THAT(Get(base::Context::Background(), url, {}, server_.Trusting(), {}).error(),
              base::testing::ErrorText("httpclient: cannot configure the request: CURLOPT_URL: A libcurl function "
                                       "was given a bad argument"));
}

TEST_F(ClientTest, RefusesAnUntrustedCertificate) {
  EXPECT_THAT(Fetch("/text", Client{}).error(), ErrorHasSubstr("GET " + server_.Origin() + "/text: "));
}

TEST_F(ClientTest, HandlersStopTheTransfer) {
  Handlers h;
  int64_t seen_length = 0;
  size_t got = 0;
  h.on_head = [&](const Response& r) -> base::Error {
    seen_length = r.content_length;
    return {};
  };
  h.on_body = [&](std::string_view piece) -> base::Error {
    got += piece.size();
    if (got > 100000) return base::Error::New("enough");
    return {};
  };
  auto r = Get(base::Context::Background(), server_.Origin() + "/big", {}, server_.Trusting(), h);
  EXPECT_THAT(r.error(), base::testing::ErrorText("enough"));
  EXPECT_EQ(seen_length, 300000);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel(base::Error::New("user left"));
  r = Get(ctx, server_.Origin() + "/big", {}, server_.Trusting(), {});
  EXPECT_THAT(r.error(), ErrorHasSubstr("canceled"));
}

}  // namespace
}  // namespace platform::httpclient
