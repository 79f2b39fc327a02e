#include "platform/pi/keycheck.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.h"
#include "base/sync.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/tlscert/selfsigned.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;

constexpr std::string_view kKey = "sk-or-v1-0123456789abcdef";

// The host of the build's endpoint, which the tests reach on loopback instead.
std::string EndpointHost() {
  std::string_view url = OpenRouterKeyURL();
  url.remove_prefix(std::string_view("https://").size());
  return std::string(url.substr(0, url.find_first_of(":/")));
}

struct Answer {
  int status = 200;
  std::string body;
  std::string location;
};

// An HTTPS server on 127.0.0.1 with a certificate for the endpoint's host.
class KeyServer {
 public:
  KeyServer() {
    tlscert::Certificate cert = MUST(tlscert::SelfSigned(EndpointHost(), {"127.0.0.1"}));
    ca_ = cert.certificate_pem;
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); });
    http::Listener l = MUST(http::ListenTCP("127.0.0.1:0"));
    port_ = l.port();
    EXPECT_THAT(server_->Serve(std::move(l), http::TLSConfig{cert.certificate_pem, cert.private_key_pem}), IsOk());
  }
  ~KeyServer() { server_->Close(); }

  KeyCheckClient Client() const {
    KeyCheckClient c;
    c.extra_ca_pem = ca_;
    c.connect_to = EndpointHost() + ":443:127.0.0.1:" + std::to_string(port_);
    return c;
  }
  void Set(Answer a) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(a);
  }
  int requests() const { return requests_; }
  std::string last_request() {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }
  // Makes the next answer wait until Release.
  void Hold() { hold_ = true; }
  void Release() { release_.Notify(); }
  base::Notification entered;

 private:
  void Handle(http::ResponseWriter& w, http::Request& r) {
    ++requests_;
    Answer a;
    {
      std::lock_guard<std::mutex> l(mu_);
      last_ = r.method + " " + r.path + " auth=" + r.headers.GetOr("Authorization") +
              " accept=" + r.headers.GetOr("Accept");
      a = answer_;
    }
    if (hold_) {
      entered.Notify();
      while (!release_.WaitFor(10ms) && !r.ctx.Err()) {
      }
    }
    if (!a.location.empty()) w.headers().Set("Location", a.location);
    w.headers().Set("Content-Type", "application/json");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::string ca_;
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  Answer answer_;
  std::string last_;
  std::atomic<int> requests_{0};
  std::atomic<bool> hold_{false};
  base::Notification release_;
};

TEST(KeyCheckTest, Answers) {
  KeyServer server;
  struct Case {
    std::string name;
    Answer answer;
    std::string error;  // empty: valid
  } cases[] = {
      {"API key", {200, R"({"data":{"label":"x","is_management_key":false,"is_provisioning_key":false}})", ""}, ""},
      {"no data", {200, R"({"data":null})", ""}, std::string(kKeyNotVerified)},
      {"data missing", {200, R"({"label":"x"})", ""}, std::string(kKeyNotVerified)},
      {"not JSON", {200, "<html>", ""}, std::string(kKeyNotVerified)},
      {"provisioning key", {200, R"({"data":{"is_provisioning_key":true}})", ""}, std::string(kKeyIsManagement)},
      {"management key", {200, R"({"data":{"is_management_key":true}})", ""}, std::string(kKeyIsManagement)},
      {"401", {401, R"({"error":"nope"})", ""}, std::string(kKeyRejected)},
      {"403", {403, "", ""}, std::string(kKeyRejected)},
      {"302 is not followed",
       {302, "", "https://" + EndpointHost() + "/api/v1/key?again"},
       std::string(kKeyNotVerified)},
      {"500", {500, "", ""}, std::string(kKeyNotVerified)},
      {"body over 64 KiB",
       {200, R"({"data":{"is_management_key":false,"label":")" + std::string(70000, 'a') + "\"}}", ""},
       std::string(kKeyNotVerified)},
  };
  for (const Case& c : cases) {
    server.Set(c.answer);
    int before = server.requests();
    base::Error err = ValidateOpenRouterKey(base::Context::Background(), kKey, server.Client());
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk()) << c.name;
    } else {
      EXPECT_THAT(err, ErrorText(c.error)) << c.name;
    }
    EXPECT_EQ(server.requests(), before + 1) << c.name;
  }
  EXPECT_EQ(server.last_request(), "GET /api/v1/key auth=Bearer " + std::string(kKey) + " accept=application/json");
}

TEST(KeyCheckTest, MalformedKeysAreRefusedWithoutARequest) {
  KeyServer server;
  for (std::string_view key : {"sk-or-v1-abc\n", "sk-or-v1 abc", "sk-or-\tx", "\rsk-or-v1", "sk-ant-123", ""}) {
    EXPECT_THAT(ValidateOpenRouterKey(base::Context::Background(), key, server.Client()),
                ErrorText(std::string(kKeyMalformed)))
        << key;
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(KeyCheckTest, UnreachableCancelledAndTimedOut) {
  KeyServer server;
  // Nothing listens there; the key is in no error text.
  KeyCheckClient nowhere = server.Client();
  http::Listener closed = MUST(http::ListenTCP("127.0.0.1:0"));
  nowhere.connect_to = EndpointHost() + ":443:127.0.0.1:" + std::to_string(closed.port());
  closed.Close();
  base::Error err = ValidateOpenRouterKey(base::Context::Background(), kKey, nowhere);
  EXPECT_THAT(err, ErrorText(std::string(kKeyCheckUnreachable)));

  // A certificate nobody vouches for is no answer either.
  KeyCheckClient untrusted = server.Client();
  untrusted.extra_ca_pem.clear();
  EXPECT_THAT(ValidateOpenRouterKey(base::Context::Background(), kKey, untrusted),
              ErrorText(std::string(kKeyCheckUnreachable)));

  // The caller gives up: its own error comes back.
  server.Hold();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelled =
      std::async(std::launch::async, [&, ctx = ctx] { return ValidateOpenRouterKey(ctx, kKey, server.Client()); });
  server.entered.Wait();
  cancel();
  EXPECT_THAT(cancelled.get(), ErrorIs(&base::kErrCanceled));

  // The check's own 10 s pass (on the injected clock): the could-not-reach text.
  base::FakeClock clock;
  KeyServer slow;
  slow.Hold();
  auto timed = std::async(std::launch::async, [&] {
    return ValidateOpenRouterKey(base::Context::Background(), kKey, slow.Client(), clock);
  });
  slow.entered.Wait();
  clock.Advance(10s);
  EXPECT_THAT(timed.get(), ErrorText(std::string(kKeyCheckUnreachable)));
  slow.Release();
  server.Release();
}

}  // namespace
}  // namespace platform::pi
