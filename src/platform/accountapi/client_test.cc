/*
 * Drives the account client through its public calls and checks two sides of each exchange: the
 * result or error the caller gets, and the requests the AccountServer recorded. A test takes its
 * settings from the fixture's server, adjusts them if needed, builds a client from them and then
 * calls it. The server answers with its own publish and catalog state until a test installs a
 * responder, which supplies hand-written replies instead. Errors are checked in three ways: by
 * exact text, by sentinel identity, and by whether a ServerError is present, which tells a refusal
 * from an exchange that got no answer.
 */
#include "platform/accountapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/accountapi/testing/account_server.h"
#include "platform/http/handler.h"

namespace platform::accountapi {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using testing::AccountServer;
using ::testing::HasSubstr;

// One background context serves all tests that need neither cancellation nor a deadline. The
// static keeps it alive for the whole run, so the returned reference stays valid.
const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

TEST(AccountClientNewTest, NormalisesTheAddressAndRefusesWhatIsNotAServiceOrigin) {
  struct Case {
    std::string url;
    std::string want;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"https://accounts.example.com", "https://accounts.example.com"},
           {"https://accounts.example.com///", "https://accounts.example.com"},
           {"https://accounts.example.com:8443/", "https://accounts.example.com:8443"},
           {"http://localhost", "http://localhost"},
           {"http://localhost:8080", "http://localhost:8080"},
           {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
           {"http://[::1]:9000", "http://[::1]:9000"},
           {"http://accounts.example.com", ""},
           {"http://10.0.0.1", ""},
           {"https://accounts.example.com/api", ""},
           {"https://accounts.example.com?x=1", ""},
           {"https://accounts.example.com#top", ""},
           {"https://user@accounts.example.com", ""},
           {"ftp://accounts.example.com", ""},
           {"accounts.example.com", ""},
           {"", ""},
       }) {
    auto client = Client::New({.base_url = c.url, .app_version = "1.0"});
    if (c.want.empty()) {
      EXPECT_THAT(client.error(), ErrorHasSubstr("Tarnwick server URL is invalid")) << c.url;
    } else {
      ASSERT_THAT(client.error(), IsOk()) << c.url;
      EXPECT_EQ((*client)->base_url(), c.want);
    }
  }
  // A version made up of blanks counts as missing, just like an empty one.
  EXPECT_EQ(Client::New({.base_url = "https://a.example", .app_version = "  \t"}).error().Message(),
            "Tarnwick app version is required");
  // The address is checked first.
  EXPECT_EQ(Client::New({.base_url = "http://a.example", .app_version = ""}).error().Message(),
            "Tarnwick server URL is invalid");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own server, and
// profiles, recorded requests and responders do not carry over.
class AccountClientTest : public ::testing::Test {
 protected:
  // A failed construction is reported with EXPECT because ASSERT returns without a value and
  // cannot be used in a function that returns one.
  std::unique_ptr<Client> NewClient(Settings s) {
    auto c = Client::New(std::move(s));
    EXPECT_THAT(c.error(), IsOk());
    return std::move(*c);
  }
  std::unique_ptr<Client> NewClient() { return NewClient(server_.ClientSettings()); }

  AccountServer server_;
};

// Stands in for a signed-in sender. Its header must show up on the request it was passed to and on
// no other.
class AddsAToken : public RequestCredential {
 public:
  base::Error AddHeaders(const base::Context&, std::vector<std::string>& headers) const override {
    headers.push_back("Authorization: Bearer t0k3n");
    return {};
  }
};

TEST_F(AccountClientTest, PublishesThenPushesWithTheCommandThePackageAndTheHeaders) {
  Settings s = server_.ClientSettings();
  // The platform setting and the reported value differ: "darwin" must arrive as "macos".
  s.platform = "darwin";
  s.launcher_version = "9";
  auto client = NewClient(s);
  // The explicit length 10 covers the nine written characters and the closing NUL; without it the
  // string would stop at the embedded \0. The NUL bytes and the CR LF followed by two dashes,
  // which is how a multipart delimiter begins, check that the archive passes through the form
  // encoding byte for byte. With the filler it is 300010 bytes long.
  const std::string archive = std::string("PK\x03\x04\0\r\n--", 10) + std::string(300000, 'z');
  auto first = client->Publish(Ctx(), AddsAToken(), archive, "First <one> & only", "key-1");
  ASSERT_THAT(first.error(), IsOk());
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(first->package_format, 1);
  // The expected version 1 equals the current one, so the push is accepted and yields version 2.
  auto second = client->PushVersion(Ctx(), NoCredential(), first->published_profile_id, "v2", 1, "Second", "key-2");
  ASSERT_THAT(second.error(), IsOk());
  EXPECT_EQ(second->published_profile_id, first->published_profile_id);
  EXPECT_EQ(second->version, 2);

  auto got = server_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/desktop/v1/profiles");
  EXPECT_EQ(got[0].command_json, R"({"changelog":"First \u003cone\u003e \u0026 only"})");
  EXPECT_EQ(got[0].package, archive);
  EXPECT_EQ(got[0].package_filename, "profile.twprofile");
  EXPECT_EQ(got[0].package_type, "application/octet-stream");
  EXPECT_EQ(got[0].headers["x-tarnwick-idempotency-key"], "key-1");
  EXPECT_EQ(got[0].headers["x-tarnwick-app-version"], "1.0.0-test");
  EXPECT_EQ(got[0].headers["x-tarnwick-app-distribution"], "desktop");
  EXPECT_EQ(got[0].headers["x-tarnwick-platform"], "macos");
  EXPECT_EQ(got[0].headers["x-tarnwick-launcher-version"], "9");
  // A setting left empty must produce no header at all, not one with an empty value.
  EXPECT_FALSE(got[0].headers.contains("x-tarnwick-deployment"));
  EXPECT_EQ(got[0].headers["accept"], "application/json");
  EXPECT_THAT(got[0].headers["content-type"], HasSubstr("multipart/form-data; boundary="));
  EXPECT_EQ(got[0].headers["authorization"], "Bearer t0k3n");
  EXPECT_EQ(got[1].path, "/api/desktop/v1/profiles/" + first->published_profile_id + "/versions");
  EXPECT_EQ(got[1].command_json, R"({"expected_current_version":1,"changelog":"Second"})");
  // The credential belongs to a single call: the token added to the first request must not linger
  // in the client and reach the second.
  EXPECT_FALSE(got[1].headers.contains("authorization"));
}

TEST_F(AccountClientTest, IdempotencyAndTheRecognisedRefusals) {
  auto client = NewClient();
  auto first = client->Publish(Ctx(), NoCredential(), "one", "c", "key-1");
  ASSERT_THAT(first.error(), IsOk());
  // The same attempt again: the same receipt, and still one version.
  auto again = client->Publish(Ctx(), NoCredential(), "one", "c", "key-1");
  ASSERT_THAT(again.error(), IsOk());
  // The whole receipt is compared, request_id and server_time included, so the repeat must return
  // the stored answer and not a freshly made one.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(server_.version_count(first->published_profile_id), 1);

  // Same key, different archive: the service answers 409. This code is not among the three joined
  // with a sentinel, so the message begins directly with the guidance.
  auto conflict = client->Publish(Ctx(), NoCredential(), "other", "c", "key-1");
  EXPECT_EQ(conflict.error().Message(),
            "The server already received different content for this publish attempt. Contact support with this "
            "error to resolve the conflicting pending publish. (Tarnwick server returned idempotency_conflict)");
  const ServerError* server = base::As<ServerError>(conflict.error());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status(), 409);

  // The profile is at version 1 and the push expects 3, so it is refused as stale.
  auto stale = client->PushVersion(Ctx(), NoCredential(), first->published_profile_id, "two", 3, "c", "key-2");
  EXPECT_TRUE(base::Is(stale.error(), kErrAdvanced));
  // A joined error prints the sentinel's text first, then a newline, then the guidance with the
  // code in brackets.
  EXPECT_EQ(stale.error().Message(),
            "profiles: Published Profile advanced after review\nA newer Profile version was published. Review the "
            "current version again. (Tarnwick server returned stale_profile_version)");

  auto gone = client->InspectCurrent(Ctx(), NoCredential(), "published_profile_00000000000000000000000000000009");
  EXPECT_TRUE(base::Is(gone.error(), kErrUnavailable));
  // Joining the sentinel must not hide the ServerError; callers can still reach its status and
  // code.
  ASSERT_NE(base::As<ServerError>(gone.error()), nullptr);

  server_.SetUpgradeRequired(true);
  auto upgrade = client->Catalog(Ctx(), NoCredential(), "");
  EXPECT_TRUE(base::Is(upgrade.error(), kErrNeedsAppUpdate));
  EXPECT_THAT(upgrade.error(), ErrorHasSubstr("Update Tarnwick to use this Published Profile format"));
}

TEST_F(AccountClientTest, CallersSentinelsAreJoinedByIdentity) {
  // Settings holds a pointer to the sentinel, so it needs an address that outlives the client;
  // static storage provides that.
  static constexpr base::Sentinel kMine{"mine"};
  Settings s = server_.ClientSettings();
  s.sentinels.unavailable = &kMine;
  auto client = NewClient(s);
  auto gone = client->InspectCurrent(Ctx(), NoCredential(), "published_profile_00000000000000000000000000000009");
  EXPECT_TRUE(base::Is(gone.error(), kMine));
  // The caller's sentinel replaces the default one and is not added next to it.
  EXPECT_FALSE(base::Is(gone.error(), kErrUnavailable));
}

TEST_F(AccountClientTest, CatalogPagesAndImages) {
  server_.SetPageSize(2);
  for (int i = 0; i < 5; ++i) server_.Seed("p" + std::to_string(i), "c");
  auto client = NewClient();
  std::vector<std::string> ids;
  std::string cursor;
  int pages = 0;
  // Five profiles in pages of two give 2 + 2 + 1, hence three pages, and the last one has an empty
  // cursor. The bound of ten ends the loop if the cursor never runs out.
  do {
    auto page = client->Catalog(Ctx(), NoCredential(), cursor);
    ASSERT_THAT(page.error(), IsOk());
    for (const PublishedProfile& p : page->profiles) ids.push_back(p.id);
    cursor = page->next_cursor;
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(ids, server_.profiles());
  // The client asks for 50 per page whatever the server's own page size is, and sends the cursor
  // back as it received it.
  EXPECT_THAT(server_.requests(), ::testing::Contains("GET /api/desktop/v1/profiles?limit=50&cursor=2"));

  // Covers three tolerances in one reply: a charset parameter on the media type, an unknown member
  // in a profile, and the two forms of image address. A path under the service's image prefix gets
  // the base URL put in front, while a full address on another host is left as it is.
  server_.SetResponder([](http::ResponseWriter& w, http::Request&) {
    w.headers().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(R"({"profiles":[{"id":"a","presentation":{"name":"A","image":"/api/desktop/v1/profile-images/a.png",)"
                  R"("color":""},"current_version":1,"current_version_label":"v1","current_changelog":"",)"
                  R"("unknown":true},{"id":"b","presentation":{"name":"B","image":"https://cdn.example/b.png",)"
                  R"("color":""},"current_version":2,"current_version_label":"v2","current_changelog":""}]})");
    return true;
  });
  auto page = client->Catalog(Ctx(), NoCredential(), "");
  ASSERT_THAT(page.error(), IsOk());
  ASSERT_EQ(page->profiles.size(), 2u);
  EXPECT_EQ(page->profiles[0].presentation.image, server_.Origin() + "/api/desktop/v1/profile-images/a.png");
  EXPECT_EQ(page->profiles[1].presentation.image, "https://cdn.example/b.png");

  server_.SetResponder([](http::ResponseWriter& w, http::Request&) {
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write(R"({})");
    return true;
  });
  // A missing profiles member reads as an empty page, not as a decoding error.
  page = client->Catalog(Ctx(), NoCredential(), "");
  ASSERT_THAT(page.error(), IsOk());
  EXPECT_TRUE(page->profiles.empty());
}

// Replies the service must never be trusted with, over real HTTP: each gives its own error and
// nothing of the reply is returned.
TEST_F(AccountClientTest, RefusesBadRepliesAtTheirCaps) {
  struct Case {
    std::string name;
    std::string route;  // "receipt", "current", "package"
    int status;
    std::string content_type;
    std::string body;
    std::string want;  // the error text; empty: accepted
  };
  // Pads a valid receipt with spaces, which JSON allows after a value, so that size alone decides
  // the outcome: 65536 bytes pass and 65537 fail. The size must not be smaller than the record, or
  // the unsigned subtraction wraps around.
  auto padded_receipt = [](size_t size) {
    std::string json =
        R"({"published_profile_id":"published_profile_00000000000000000000000000000001","version":1,)"
        R"("package_format":1,"content_digest":"d","request_id":"r","server_time":"2026-12-16T12:00:00Z"})";
    return json + std::string(size - json.size(), ' ');
  };
  const std::string html = "<html><body>Bad gateway</body></html>";
  // The same HTML 502 is a media type error on a JSON route but server_unavailable on the package
  // route. Guidance sent by the service is trimmed and replaces the built-in sentence. An error
  // body is read leniently: text after the object still leaves "teapot" usable, and a code of 7
  // falls back to server_unavailable while its guidance is kept. A successful reply is read
  // strictly, so a second value after the receipt is an error.
  std::vector<Case> cases = {
      {"receipt at the cap", "receipt", 200, "application/json", padded_receipt(65536), ""},
      {"receipt over the cap", "receipt", 200, "application/json", padded_receipt(65537),
       "Published Profile response is too large"},
      {"trailing JSON", "receipt", 200, "application/json", padded_receipt(200) + "{}",
       "decode Published Profile response: "},
      {"HTML 502 on a JSON route", "current", 502, "text/html", html,
       "Published Profile response has an unexpected media type"},
      {"HTML 502 on the package route", "package", 502, "text/html", html,
       "The Tarnwick server is unavailable. Retry when the connection is restored. (Tarnwick server returned "
       "server_unavailable)"},
      {"text/plain package", "package", 200, "text/plain", "PK",
       "Published Profile package has an unexpected media type"},
      {"zip package", "package", 200, "application/zip", "PK",
       "Published Profile package has an unexpected media type"},
      {"package at the cap", "package", 200, std::string(kPackageMediaType), std::string(71303168, 'p'), ""},
      {"package over the cap", "package", 200, std::string(kPackageMediaType), std::string(71303169, 'p'),
       "Published Profile package is too large"},
      {"410 not_found", "current", 410, "application/json", R"({"code":"not_found"})",
       "This Published Profile or Profile version is unavailable or your Account cannot access it. (Tarnwick server "
       "returned not_found)"},
      {"stale with padded guidance", "receipt", 409, "application/json",
       R"({"code":"stale_profile_version","guidance":"  Someone pushed first.  "})",
       "profiles: Published Profile advanced after review\nSomeone pushed first. (Tarnwick server returned "
       "stale_profile_version)"},
      {"unknown code", "current", 500, "application/json", R"({"code":"teapot"} trailing)",
       "The Tarnwick server could not complete this Profile operation. Check your connection and retry; if it "
       "persists, contact support with the error code below. (Tarnwick server returned teapot)"},
      {"code that is no text", "current", 503, "application/json", R"({"code":7,"guidance":"Later."})",
       "Later. (Tarnwick server returned server_unavailable)"},
      {"redirect", "current", 302, "application/json", "{}",
       "The Tarnwick server is unavailable. Retry when the connection is restored. (Tarnwick server returned "
       "server_unavailable)"},
  };
  auto client = NewClient();
  const std::string id = "published_profile_00000000000000000000000000000001";
  const std::string version_json =
      R"({"version":{"published_profile_id":")" + id +
      R"(","version":1,"package_format":1,"presentation":{"name":"N","color":""},"changelog":"",)"
      R"("manifest":{"agents":[]},"content_digest":"d","package_size":2,"published_at":"2026-12-16T12:00:00Z"}})";
  for (const Case& c : cases) {
    server_.SetResponder([&](http::ResponseWriter& w, http::Request& req) {
      // Download asks for the version record first and for the archive second. The record has to
      // succeed here, or the package cases would fail before reaching the reply they are about.
      if (c.route == "package" && !req.path.ends_with("/package")) {
        w.headers().Set("Content-Type", "application/json");
        (void)w.Write(version_json);
        return true;
      }
      w.headers().Set("Content-Type", c.content_type);
      // Gives the client a target it could follow; the expected refusal shows that it did not.
      if (c.status == 302) w.headers().Set("Location", "/elsewhere");
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
      return true;
    });
    base::Error err;
    if (c.route == "receipt") {
      err = client->PushVersion(Ctx(), NoCredential(), id, "pkg", 1, "", "k").error();
    } else if (c.route == "current") {
      err = client->InspectCurrent(Ctx(), NoCredential(), id).error();
    } else {
      auto d = client->Download(Ctx(), NoCredential(), id, 1);
      err = d.error();
      if (d.ok()) {
        EXPECT_EQ(d->artifact.size(), c.body.size()) << c.name;
        // The manifest must keep the exact text received, since decoding it is left to the caller.
        EXPECT_EQ(d->version.manifest.text, R"({"agents":[]})") << c.name;
      }
    }
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk()) << c.name;
    } else {
      // Matching a substring lets the decoding case check its prefix without depending on the
      // parser's own wording.
      EXPECT_THAT(err, ErrorHasSubstr(c.want)) << c.name;
    }
    // The code not_found alone does not bring in the sentinel: with status 410 the user still sees
    // the not_found guidance, but callers testing for kErrUnavailable get no match.
    if (c.name == "410 not_found") {
      EXPECT_FALSE(base::Is(err, kErrUnavailable));
    }
  }
}

TEST_F(AccountClientTest, ADownloadWhoseRecordFailsNeverAsksForThePackage) {
  auto client = NewClient();
  auto d = client->Download(Ctx(), NoCredential(), "published_profile_00000000000000000000000000000042", 3);
  EXPECT_TRUE(base::Is(d.error(), kErrUnavailable));
  // The log must hold the record request and nothing after it, because a failed record ends the
  // download before the archive is requested.
  EXPECT_EQ(server_.requests(),
            std::vector<std::string>{"GET /api/desktop/v1/profiles/"
                                     "published_profile_00000000000000000000000000000042/versions/3"});
}

// A publish the service accepted whose answer never came: the same attempt sent again is
// answered with the same receipt, and nothing was published twice.
TEST_F(AccountClientTest, ALostAnswerIsRecoveredByTheSameKey) {
  auto client = NewClient();
  server_.DropNextAcceptedPublish();
  auto lost = client->Publish(Ctx(), NoCredential(), "pkg", "c", "key-9");
  EXPECT_THAT(lost.error(), ErrorHasSubstr("Tarnwick server"));
  // No answer arrived, so there is no status or code to report, and a caller can tell this case
  // from a refusal by the absent ServerError.
  EXPECT_EQ(base::As<ServerError>(lost.error()), nullptr);
  // The profile exists even though the caller saw an error, so repeating the publish is harmless
  // only with the same key and content.
  ASSERT_EQ(server_.profiles().size(), 1u);
  auto again = client->Publish(Ctx(), NoCredential(), "pkg", "c", "key-9");
  ASSERT_THAT(again.error(), IsOk());
  EXPECT_EQ(again->published_profile_id, server_.profiles()[0]);
  EXPECT_EQ(server_.profiles().size(), 1u);
  EXPECT_EQ(server_.version_count(again->published_profile_id), 1);
}

TEST_F(AccountClientTest, ACancelledRequestEndsAtOnce) {
  auto client = NewClient();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call means the request starts with a context that has already ended. The
  // error carries the "contact Tarnwick server: " prefix and not a service code.
  cancel();
  EXPECT_THAT(client->Catalog(ctx, NoCredential(), "").error(), ErrorHasSubstr("contact Tarnwick server: "));
}

}  // namespace
}  // namespace platform::accountapi
