// The image route over a real loopback server in front of a stand-in for the web UI.

#include "domain/profiles/httpassets/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace domain::profiles::httpassets {
namespace {

namespace http = platform::http;
namespace httpmsg = platform::httpmsg;
using base::testing::IsOk;

// `home` is declared first and therefore destroyed last, after the server whose handlers hold a
// reference to its owner.
struct Served {
  Served() {
    // The home has to be open before the middleware is made, since that dereferences `home.owner`.
    EXPECT_THAT(home.Open(), IsOk());
    // Echoes the path, so a test can tell that a request was passed on and arrived unchanged.
    http::Handler ui = [](http::ResponseWriter& w, http::Request& req) { http::WriteText(w, 200, "ui " + req.path); };
    server = std::make_unique<http::Server>(http::Chain(ui, {Middleware(*home.owner)}));
    auto l = http::ListenTCP("127.0.0.1:0");
    // Port 0 lets the system pick a free port. It is read here because the listener is moved into
    // the server next.
    port = l->port();
    EXPECT_THAT(server->Serve(std::move(*l)), IsOk());
    client = std::make_unique<http::testing::Client>("127.0.0.1", port);
  }
  httpmsg::Response Do(std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpmsg::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    for (auto& [n, v] : headers) req.headers.Add(n, v);
    return MUST(client->Do(req));
  }
  testing::Home home;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::testing::Client> client;
  int port = 0;
};

TEST(ImageRouteTest, ServesTheCurrentImageOnly) {
  Served s;
  Scope work = MUST(s.home.owner->Create({"work", "Work", testing::PNGDataURL(10), "", ""}));
  const std::string first = work.profile.image;
  const std::string bytes = s.home.Read("profiles/work/" + first);
  const std::string url = "/identity-images/profiles/work/" + first;

  httpmsg::Response got = s.Do("GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.headers.GetOr("Content-Type"), "image/png");
  EXPECT_EQ(got.headers.GetOr("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.headers.GetOr("Cache-Control"), "public, max-age=31536000, immutable");
  std::string modified = got.headers.GetOr("Last-Modified");
  EXPECT_FALSE(modified.empty());
  httpmsg::Response head = s.Do("HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length that GET would send, although its own body is empty.
  EXPECT_EQ(head.headers.GetOr("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(s.Do("GET", url, {{"If-Modified-Since", modified}}).status, 304);
  // Range ends are inclusive: 0-3 is four bytes.
  httpmsg::Response range = s.Do("GET", url, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, bytes.substr(0, 4));

  // After an edit the old name is gone from the route, whether its file is still there or not.
  Scope edited = MUST(s.home.owner->Update("work", {"", "Work", testing::PNGDataURL(20), "", ""}));
  EXPECT_EQ(s.Do("GET", "/identity-images/profiles/work/" + edited.profile.image).status, 200);
  EXPECT_EQ(s.Do("GET", url).status, 404);
  // Puts the replaced file back, so the 404 below comes from the Profile's reference and not from
  // a missing file.
  s.home.Write("profiles/work/" + first, bytes);
  EXPECT_EQ(s.Do("GET", url).status, 404);

  // The default Profile's image lies in the home.
  Scope home = MUST(s.home.owner->Update("default", {"", "Home", testing::PNGDataURL(30), "", ""}));
  EXPECT_EQ(s.Do("GET", "/identity-images/profiles/default/" + home.profile.image).status, 200);
}

TEST(ImageRouteTest, EverythingElseIsNotFoundOrPassedOn) {
  Served s;
  Scope work = MUST(s.home.owner->Create({"work", "Work", testing::PNGDataURL(10), "", ""}));
  const std::string name = work.profile.image;
  const std::string base = "/identity-images/profiles/work/";
  // Cuts the four characters of ".png" and changes only the case of the extension, so the name no
  // longer equals the current one.
  std::string upper = name.substr(0, name.size() - 4) + ".PNG";
  // Oversized: a hand-placed current image above the stored limit.
  (void)MUST(s.home.owner->Create({"big", "Big", "", "", ""}));
  // 64 times 'b' has the form of a hex SHA-256, so the name itself passes and the size is left as
  // the reason to refuse.
  const std::string big_name = "image-" + std::string(64, 'b') + ".png";
  s.home.Write("profiles/big/" + big_name, std::string(3 << 20, 'x'));
  // Written past the owner, which makes the oversized file the Profile's current image.
  s.home.Write("profiles/big/profile.json", testing::ProfileJSON("big", "Big", ", \"image\": \"" + big_name + "\""));
  // A text reference is never served, and neither is a link.
  (void)MUST(s.home.owner->Create({"text", "Text", "https://example.org/a.png", "", ""}));
  (void)MUST(s.home.owner->Create({"link", "Link", "", "", ""}));
  // The link leads to a valid picture under a valid name, so being a link is all that can make it
  // fail.
  std::filesystem::create_symlink(s.home.Path("profiles/work/" + name), s.home.Path("profiles/link/" + name));
  s.home.Write("profiles/link/profile.json", testing::ProfileJSON("link", "Link", ", \"image\": \"" + name + "\""));
  // Proves that the hand-written reference was read. Otherwise the 404 below could merely mean
  // that the name is not current.
  ASSERT_EQ(MUST(s.home.owner->Resolve("link")).profile.image, name);

  for (const std::string& path :
       {base + upper, "/identity-images/profiles/nope/" + name, base + "image-x.png", base + "..",
        "/identity-images/profiles/big/" + big_name, "/identity-images/profiles/link/" + name,
        std::string("/identity-images/profiles/text/a.png")}) {
    EXPECT_EQ(s.Do("GET", path).status, 404) << path;
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // The image exists and is current, so the method alone causes the refusal.
    httpmsg::Response got = s.Do(method, base + name);
    EXPECT_EQ(got.status, 405) << method;
    EXPECT_EQ(got.headers.GetOr("Allow"), "GET, HEAD");
    EXPECT_EQ(got.body, "method not allowed\n");
  }
  // None of these has three parts after the prefix: "profiles/work" has two, the trailing slash
  // makes four, "/" gives two empty ones and the avatar path has five.
  for (const std::string& path : {std::string("/identity-images/profiles/work"), base + name + "/", std::string("/"),
                                  std::string("/identity-images/profiles/work/agents/main/avatar.png")}) {
    httpmsg::Response got = s.Do("GET", path);
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body, "ui " + path + "\n") << path;
  }
}

}  // namespace
}  // namespace domain::profiles::httpassets
