#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/matchers.h"
#include "base/thread.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/headless.h"

namespace platform::webapp::gui {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

TEST(GtkAcceleratorTest, TranslatesAcceleratorTexts) {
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

TEST(HeadlessTest, WindowsFetchThroughTheHandlerAndReceiveEvents) {
  AppOptions options;
  options.handler = http::FromSimple([](const http::Request& req) {
    httpmsg::Response resp;
    const runtime::WindowRef* caller = runtime::CallingWindow(req.ctx);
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
  EXPECT_EQ(window->ApplyPageZoom(nullptr, 2), 0);
}

TEST(HeadlessTest, InvokeRunsOnTheLoopThreadAndFailsOutsideIt) {
  std::unique_ptr<Application> app;
  std::thread::id loop_thread, task_thread;
  base::Error before, after, inside;
  base::Thread helper;
  AppOptions options;
  options.on_started = [&] {
    loop_thread = std::this_thread::get_id();
    helper = base::Thread("invoker", [&] {
      inside = app->Invoke([&] { task_thread = std::this_thread::get_id(); });
      app->Quit();
    });
  };
  app = NewHeadlessApplication(options);
  before = app->Invoke([] {});
  EXPECT_THAT(before, ErrorIs(&kErrNotRunning));
  EXPECT_THAT(app->Run(), IsOk());
  helper.Join();
  EXPECT_THAT(inside, IsOk());
  EXPECT_EQ(task_thread, loop_thread);
  after = app->Invoke([] {});
  EXPECT_THAT(after, ErrorIs(&kErrNotRunning));
}

}  // namespace
}  // namespace platform::webapp::gui
