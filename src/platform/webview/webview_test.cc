/*
 * Turns accelerator strings into GTK form, parses packed files, serves them over HTTP and runs the
 * headless application, checking each result. Pack bytes become a FileTree, and a shared FileTree
 * becomes a Handler that takes a request and writes to a recorder. The headless tests build an
 * application from AppOptions: a page's Fetch goes through options.handler, and events come back
 * through DeliverEvent. The last test needs the loop itself, so it calls Run and has a second
 * thread use Invoke and then Quit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/matchers.h"
#include "platform/webview/filetree.h"
#include "platform/webview/headless.h"
#include "platform/webview/webview.h"

namespace platform::webview {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

TEST(GtkAcceleratorTest, TranslatesAcceleratorTexts) {
  // In "CmdOrCtrl++" the first plus separates and the second is the key, so the result names it
  // "plus". Letters are lowered, while F4 keeps its case. An unknown modifier or a missing key
  // gives an empty string, not a partial accelerator.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Q", "<Control>q"},
      {"Ctrl+Shift+Z", "<Control><Shift>z"},
      {"CmdOrCtrl++", "<Control>plus"},
      {"Alt+F4", "<Alt>F4"},
      {"", ""},
      {"Hyper+X", ""},
      {"CmdOrCtrl+", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GtkAccelerator(c.in), c.want) << c.in;
}

// Builds a pack by hand: the six-byte first line, then for each file a 4-byte name length, the
// name, an 8-byte data length and the data. There is no file count and no end mark.
std::string Pack(std::initializer_list<std::pair<std::string, std::string>> files) {
  std::string out = "TWPK1\n";
  // Writes the lowest byte first whatever the host's byte order: le(10, 4) appends 0a 00 00 00.
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const auto& [name, data] : files) {
    le(name.size(), 4);
    out += name;
    le(data.size(), 8);
    out += data;
  }
  return out;
}

TEST(FileTreeTest, ReadsPacksAndRefusesDamagedOnes) {
  // The explicit length 3 keeps the zero byte inside the data; built from a plain C string, it
  // would stop after "a".
  std::string pack = Pack({{"index.html", "<p>hi</p>"}, {"assets/app-1.js", std::string("a\0b", 3)}});
  auto tree = FileTree::FromPack(pack);
  ASSERT_THAT(tree, IsOk());
  ASSERT_NE(tree->Find("assets/app-1.js"), nullptr);
  EXPECT_EQ(*tree->Find("assets/app-1.js"), std::string_view("a\0b", 3));
  EXPECT_EQ(tree->Find("missing"), nullptr);

  EXPECT_FALSE(FileTree::FromPack("nope").ok());
  EXPECT_FALSE(FileTree::FromPack(pack.substr(0, pack.size() - 1)).ok());  // cut short
  // Eight bytes hold the first line (6) and only half of the first name length.
  EXPECT_FALSE(FileTree::FromPack(pack.substr(0, 8)).ok());
}

TEST(FileServerTest, ServesFilesByPath) {
  auto tree = std::make_shared<FileTree>();
  tree->Add("index.html", "<p>index</p>");
  tree->Add("assets/app.js", "js");
  tree->Add("icons/app.PNG", "png");
  tree->Add("docs/index.html", "docs");
  Handler serve = FileServer(tree);
  // Paths are cleaned before the lookup: "/assets/./x/../app.js" becomes "/assets/app.js", and
  // climbing above the root stays at the root. A folder is answered with its index.html, or with
  // 404 when it has none, as "/assets/" shows. HEAD keeps the status and type but sends no body.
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
      {"GET", "/docs/", 200, "text/html; charset=utf-8", "docs"},
      {"HEAD", "/assets/app.js", 200, "text/javascript; charset=utf-8", ""},
      {"POST", "/index.html", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"GET", "/nope.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    httpmsg::Request req;
    req.method = c.method;
    req.path = c.path;
    http::Request hreq;
    // Assigning through the base type fills the message part alone and leaves whatever
    // http::Request adds at its defaults.
    static_cast<httpmsg::Request&>(hreq) = req;
    http::Recorder rec;
    serve(rec, hreq);
    const httpmsg::Response& resp = rec.response();
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.headers.GetOr("Content-Type"), c.type) << c.path;
    EXPECT_EQ(resp.body, c.body) << c.path;
  }
}

TEST(HeadlessTest, WindowsFetchThroughTheHandlerAndReceiveEvents) {
  AppOptions options;
  options.handler = http::FromSimple([](const http::Request& req) {
    httpmsg::Response resp;
    const webruntime::WindowRef* caller = webruntime::CallingWindow(req.ctx);
    resp.body = (caller ? caller->name : "<none>") + " " + req.method + " " + req.path + " " + req.body;
    return resp;
  });
  auto app = NewHeadlessApplication(options);
  Window* window = app->NewWindow({.name = "main", .width = 1100, .height = 740});
  HeadlessWindow* page = AsHeadless(window);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(app->FindWindow("main"), window);
  EXPECT_EQ(app->FindWindow("other"), nullptr);

  httpmsg::Request req;
  req.method = "POST";
  req.path = "/call";
  req.body = "{}";
  EXPECT_EQ(page->Fetch(req).body, "main POST /call {}");

  window->DeliverEvent(R"({"name":"a","data":1})");
  window->DeliverEvent(R"({"name":"b","data":null})");
  ASSERT_TRUE(page->WaitForEvents(2, 1000));
  EXPECT_THAT(page->Events(), ::testing::ElementsAre(R"({"name":"a","data":1})", R"({"name":"b","data":null})"));
  EXPECT_EQ(window->ApplyPageZoom(window->NativeHandle(), 2), 2);
  // A null handle applies no zoom and reports 0, where the window's own handle reports the factor.
  EXPECT_EQ(window->ApplyPageZoom(nullptr, 2), 0);
}

TEST(HeadlessTest, InvokeRunsOnTheLoopThreadAndFailsOutsideIt) {
  // Declared before the callback that captures it by reference and assigned later; the callback
  // uses it once Run has started the loop.
  std::unique_ptr<Application> app;
  std::thread::id loop_thread, task_thread;
  base::Error before, after, inside;
  AppOptions options;
  options.on_started = [&] {
    loop_thread = std::this_thread::get_id();
    std::thread([&] {
      // Invoke comes from another thread, so equal thread ids below show that the task was moved
      // to the loop. Quit follows it, so the result is stored before the loop is told to stop.
      inside = app->Invoke([&] { task_thread = std::this_thread::get_id(); });
      app->Quit();
    }).detach();
  };
  app = NewHeadlessApplication(options);
  before = app->Invoke([] {});
  EXPECT_THAT(before, ErrorIs(&kErrNotRunning));
  EXPECT_THAT(app->Run(), IsOk());
  EXPECT_THAT(inside, IsOk());
  EXPECT_EQ(task_thread, loop_thread);
  after = app->Invoke([] {});
  EXPECT_THAT(after, ErrorIs(&kErrNotRunning));
}

}  // namespace
}  // namespace platform::webview
