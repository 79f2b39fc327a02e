// The window's web process killed under the real window (on a private Xvfb when no display is
// set), over the real chat service on a fake `claude`: idle on the chat, the page comes back in a
// new process on the chat with its line and the composer's unsent text; mid-Turn, the Turn goes
// on and its reply appears in the new page; killed again and again in a short while, the window
// stops reloading, says so, and its Reload button brings the page back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/tests/testing/chat_page_world.h"
#include "base/testing/matchers.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace page_restart {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
using base::testing::IsOk;
using gui::testing::Eval;
using testing::PageSteps;
using testing::TurnScript;

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s, '\0');
  return s;
}

// The WebKit web processes among this test's descendants.
std::set<int> WebProcesses() {
  std::map<int, int> parent;
  std::map<int, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadSmall(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z') continue;
    parent[std::stoi(name)] = ppid;
    comm[std::stoi(name)] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  }
  std::set<int> out;
  const int self = ::getpid();
  for (const auto& [pid, name] : comm) {
    if (!name.starts_with("WebKitWebProces")) continue;
    for (int p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == self) {
        out.insert(pid);
        break;
      }
    }
  }
  return out;
}

struct RestartWorld : testing::ChatPageWorld {
  RestartWorld() {
    chat.fake.SetTurn(1, TurnScript()
                             .Emit(testing::InitLine("sess-r"))
                             .Emit(testing::TextLine("First words"))
                             .Await("goR")
                             .Emit(testing::ResultLine("sess-r", "First words and the rest")));
  }
};

const char* kRestartedLine = "document.querySelector('#page-restarted')?.textContent ?? null";
const char* kLastReply =
    "document.querySelector('.chat-message.agent:last-of-type .chat-text, .chat-bubble.agent:last-of-type "
    ".chat-text')?.textContent ?? null";

TEST(PageRestartPageTest, AKilledWebProcessIsReplacedAndTheChatGoesOn) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  RestartWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            PageSteps page(app, window, std::chrono::seconds(30));
            // Kills the page's web process and waits for the page to answer from a new one.
            auto kill_page = [&] {
              std::set<int> before = WebProcesses();
              ASSERT_EQ(before.size(), 1u);
              ASSERT_EQ(::kill(*before.begin(), SIGKILL), 0);
              for (int i = 0; i < 300; ++i) {
                std::set<int> now = WebProcesses();
                if (!now.empty() && !now.contains(*before.begin())) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
              FAIL() << "no new web process";
            };
            const std::string line = "\"The window's page stopped and was reloaded.\"";

            page.Wait("!!document.querySelector('#nav-chat')", "true");
            page.Run("document.querySelector('#nav-chat').click()");
            page.Wait("!!document.querySelector('#chat-body')", "true");
            EXPECT_EQ(Eval(app, window, kRestartedLine).value_or("?"), "null");
            page.Run(
                "const b = document.querySelector('#chat-body'); b.value = 'half a thought';"
                "b.dispatchEvent(new Event('input', { bubbles: true }))");

            // Idle on the chat: back on the chat, the line shown, the unsent text kept.
            kill_page();
            page.Wait(kRestartedLine, line);
            page.Wait("document.body.dataset.page", "\"chat\"");
            page.Wait("document.querySelector('#chat-body')?.value ?? null", "\"half a thought\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "page-restarted"), IsOk());

            // Mid-Turn: the Turn goes on, and its reply reaches the new page.
            page.Run("document.querySelector('#chat-body').value = 'Are you there?'");
            page.Run("document.querySelector('#chat-send').click()");
            page.Wait(kLastReply, "\"First words\"");
            kill_page();
            page.Wait(kRestartedLine, line);
            world.chat.fake.Go("goR");
            page.Wait(kLastReply, "\"First words and the rest\"");

            // A third end within the minute: no more reloads, a sentence and a button.
            kill_page();
            page.Wait("document.querySelector('#page-stopped')?.textContent.includes('stopped several times') ?? null",
                      "true");
            EXPECT_EQ(Eval(app, window, "!!document.querySelector('#nav-chat')").value_or("?"), "false");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "page-stopped"), IsOk());
            page.Run("document.querySelector('#page-reload').click()");
            page.Wait("!!document.querySelector('#nav-chat')", "true");
          }),
      IsOk());
}

}  // namespace
}  // namespace page_restart
}  // namespace app
