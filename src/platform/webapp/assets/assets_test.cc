#include "platform/webapp/assets/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>

#include "platform/callorigin/callorigin.h"
#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::assets {
namespace {

class CountingTree : public FileTree {
 public:
  explicit CountingTree(std::map<std::string, std::string> files) : tree_(std::move(files)) {}
  std::optional<std::string_view> ReadFile(std::string_view path) const override {
    ++reads;
    return tree_.ReadFile(path);
  }
  mutable std::atomic<int> reads{0};

 private:
  MemoryTree tree_;
};

// The same files, listed: delivered from the fixed map with prebuilt answers.
class ListingTree : public CountingTree {
 public:
  explicit ListingTree(std::map<std::string, std::string> files) : CountingTree(files), files_(std::move(files)) {}
  std::optional<std::vector<std::string>> List() const override {
    std::vector<std::string> out;
    for (const auto& [path, content] : files_) out.push_back(path);
    return out;
  }

 private:
  std::map<std::string, std::string> files_;
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

struct Assets : ::testing::Test {
  Assets()
      : tree(std::make_shared<CountingTree>(std::map<std::string, std::string>{
            {"index.html", std::string(2000, 'i')},
            {"assets/a.js", std::string(4000, 'a')},
            {"assets/small.js", std::string(1023, 's')},
            {"assets/edge.js", std::string(1024, 'e')},
            {"icon.png", std::string(5000, 'p')},
        })),
        handler(NewAssetHandler(tree, std::nullopt)) {}

  httpmsg::Response Get(std::string path, std::string accept = "", bool remote = false, std::string method = "GET",
                        std::vector<std::pair<std::string, std::string>> extra = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (!accept.empty()) r.headers.Add("Accept-Encoding", accept);
    for (auto& [k, v] : extra) r.headers.Add(k, v);
    r.ctx = remote ? callorigin::WithBrowser(http::MarkServerRequest(base::Context::Background()), "s1")
                   : runtime::WithWindow(base::Context::Background(), {1, "main"});
    http::Recorder w;
    handler(w, r);
    return w.response();
  }

  std::shared_ptr<CountingTree> tree;
  http::Handler handler;
};

TEST_F(Assets, CapturesOnceWithContentETagAndCacheHeaders) {
  auto a = Get("/assets/a.js");
  int reads = tree->reads;
  auto b = Get("assets/./a.js");
  EXPECT_EQ(tree->reads, reads + 1);  // the file server answers, but no second capture
  EXPECT_EQ(a.headers.GetOr("ETag"), b.headers.GetOr("ETag"));
  EXPECT_THAT(a.headers.GetOr("ETag"), ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
  EXPECT_EQ(a.headers.GetOr("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(Get("/index.html").headers.GetOr("Cache-Control"), "no-cache");
  EXPECT_EQ(Get("/").headers.GetOr("Cache-Control"), "no-cache");

  auto not_modified = Get("/assets/a.js", "", false, "GET", {{"If-None-Match", a.headers.GetOr("ETag")}});
  EXPECT_EQ(not_modified.status, 304);
  auto post = Get("/index.html", "", false, "POST");
  EXPECT_FALSE(post.headers.Has("ETag"));
  EXPECT_FALSE(post.headers.Has("Cache-Control"));
  EXPECT_EQ(Get("/missing.js").status, 404);
  EXPECT_EQ(Get("/missing.js").status, 404);  // a failed capture is not kept
}

TEST_F(Assets, GzipOnlyForRemoteBrowsersThatAcceptIt) {
  struct Case {
    std::string name, path, accept;
    bool remote, gzip, vary;
  } cases[] = {
      {"remote gzip", "/assets/a.js", "gzip", true, true, true},
      {"q=0.5", "/assets/a.js", "gzip;q=0.5", true, true, true},
      {"second in list", "/assets/a.js", "br, gzip", true, true, true},
      {"q=0", "/assets/a.js", "gzip;q=0", true, false, true},
      {"capitals", "/assets/a.js", "GZIP", true, false, true},
      {"bad q", "/assets/a.js", "gzip;q=x", true, false, true},
      {"native never", "/assets/a.js", "gzip", false, false, true},
      {"1023 bytes", "/assets/small.js", "gzip", true, false, false},
      {"1024 bytes", "/assets/edge.js", "gzip", true, true, true},
      {"png", "/icon.png", "gzip", true, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Get(tc.path, tc.accept, tc.remote);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.GetOr("Content-Encoding") == "gzip", tc.gzip);
    EXPECT_EQ(res.headers.GetOr("Vary") == "Accept-Encoding", tc.vary);
    std::string etag = res.headers.GetOr("ETag");
    EXPECT_EQ(etag.find("-gzip\"") != std::string::npos, tc.gzip);
    if (tc.gzip) {
      EXPECT_EQ(Gunzip(res.body), std::string(*tree->ReadFile(tc.path.substr(1))));
    }
  }
  auto gz = Get("/assets/a.js", "gzip", true);
  auto partial = Get("/assets/a.js", "gzip", true, "GET", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, gz.body.substr(0, 10));
  EXPECT_EQ(partial.headers.GetOr("Content-Range"), "bytes 0-9/" + std::to_string(gz.body.size()));
  auto again = Get("/assets/a.js", "gzip", true, "GET", {{"If-None-Match", gz.headers.GetOr("ETag")}});
  EXPECT_EQ(again.status, 304);
  auto beyond = Get("/index.html", "", true, "GET", {{"Range", "bytes=5000-"}});
  EXPECT_EQ(beyond.status, 416);
}

// Prebuilt answers (a tree that lists its files) are the ordinary answers, header for header;
// once a file is captured they need neither the file server nor the tree.
TEST_F(Assets, PrebuiltAnswersMatchTheOrdinaryOnes) {
  std::map<std::string, std::string> files{{"index.html", std::string(2000, 'i')},
                                           {"assets/a.js", std::string(4000, 'a')},
                                           {"assets/small.js", std::string(1023, 's')},
                                           {"icon.png", std::string(5000, 'p')}};
  auto listed = std::make_shared<ListingTree>(files);
  http::Handler fast = NewAssetHandler(listed, std::nullopt);
  http::Handler ordinary = NewAssetHandler(std::make_shared<CountingTree>(files), std::nullopt);
  struct Case {
    std::string path, method, accept;
    bool remote;
    std::vector<std::pair<std::string, std::string>> preset;
  } cases[] = {
      {"/assets/a.js", "GET", "", false, {}},
      {"/assets/a.js", "GET", "gzip", true, {}},
      {"/assets/a.js", "HEAD", "gzip", true, {}},
      {"/assets/a.js", "GET", "gzip;q=0", true, {}},
      {"assets/./a.js", "GET", "gzip", true, {}},
      {"/", "GET", "gzip", true, {}},
      {"/index.html", "HEAD", "", false, {}},
      {"/assets/small.js", "GET", "gzip", true, {}},
      {"/icon.png", "GET", "gzip", true, {}},
      {"/missing.js", "GET", "", true, {}},
      {"/assets/a.js", "GET", "", false, {{"Cache-Control", "no-store"}}},
      {"/assets/a.js", "GET", "", false, {{"Set-Cookie", "a=b"}}},
  };
  auto run = [&](const http::Handler& h, const Case& tc) {
    http::Request r;
    r.method = tc.method;
    r.path = tc.path;
    if (!tc.accept.empty()) r.headers.Add("Accept-Encoding", tc.accept);
    r.ctx = tc.remote ? callorigin::WithBrowser(http::MarkServerRequest(base::Context::Background()), "s1")
                      : runtime::WithWindow(base::Context::Background(), {1, "main"});
    http::Recorder w;
    for (const auto& [k, v] : tc.preset) w.headers().Set(k, v);
    h(w, r);
    return w.response();
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.accept + (tc.remote ? " remote" : " native"));
      auto want = run(ordinary, tc);
      auto got = run(fast, tc);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.headers.fields(), want.headers.fields());
      EXPECT_EQ(got.body, want.body);
    }
  }
  int reads = listed->reads;
  run(fast, cases[1]);
  run(fast, cases[0]);
  EXPECT_EQ(listed->reads, reads);
}

TEST_F(Assets, HostMarkerForEveryMethod) {
  for (std::string method : {"GET", "POST", "DELETE"}) {
    auto res = Get("/tarnwick/host.js", "", false, method);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.GetOr("Content-Type"), "application/javascript");
    EXPECT_EQ(res.headers.GetOr("Cache-Control"), "no-store");
    EXPECT_EQ(res.body, "window.__tarnwickHost = \"native\";\n");
  }
}

TEST(AssetHelpers, CompressibleTypesAndCleanPaths) {
  for (std::string t : {"text/html; charset=utf-8", "text/css", "image/svg+xml", "application/json", "application/wasm",
                        "application/javascript", "text/javascript"}) {
    EXPECT_TRUE(Compressible(t)) << t;
  }
  for (std::string t : {"image/png", "font/woff2", "application/zip", "", "nonsense"})
    EXPECT_FALSE(Compressible(t)) << t;
  EXPECT_EQ(CleanPath("assets/x.js"), "/assets/x.js");
  EXPECT_EQ(CleanPath("//assets/./x.js"), "/assets/x.js");
  EXPECT_EQ(CleanPath("/a/../../b"), "/b");
}

// The file server under the asset delivery: paths cleaned, types by extension, "/" is the index.
TEST(StaticFileServerTest, ServesFilesByPath) {
  auto tree = std::make_shared<MemoryTree>(std::map<std::string, std::string>{
      {"index.html", "<p>index</p>"}, {"assets/app.js", "js"}, {"icons/app.PNG", "png"}, {"docs/index.html", "docs"}});
  http::Handler serve = StaticFileServer(tree);
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"GET", "/assets/./x/../app.js", 200, "text/javascript; charset=utf-8", "js"},
      {"GET", "//assets//app.js", 200, "text/javascript; charset=utf-8", "js"},
      {"GET", "/../../index.html", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"GET", "/icons/app.PNG", 200, "image/png", "png"},
      {"GET", "/docs/index.html", 200, "text/html; charset=utf-8", "docs"},
      {"HEAD", "/assets/app.js", 200, "text/javascript; charset=utf-8", ""},
      {"GET", "/nope.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    http::Recorder rec;
    serve(rec, req);
    const httpmsg::Response& resp = rec.response();
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.headers.GetOr("Content-Type"), c.type) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace platform::webapp::assets
