// Input sources on the chat page: in the real window, files dropped on the composer arrive as
// chips (the picture with its preview); in Debian's chromium through the tailnet stand-in, over the
// real input-sources and file-selection services and Profile runtime set: three files uploaded
// through the file field (one larger than a chunk), the connection lost in the middle of the
// large one, the page reloaded and the file reselected to finish it; then the host file
// browser, with hidden files shown and the current folder added. The window has no way into
// the host file browser: its "+" and the Task form's output folder open the desktop's chooser,
// so the file browser's folder steps are tried in the Tasks page test, in chromium.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tests/testing/chat_world.h"
#include "base/process/process.h"
#include "base/strings.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/wait.h"
#include "domain/fileselection/ui/binding.h"
#include "domain/inputsources/ui/binding.h"
#include "platform/imageasset/test_images.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace pages = platform::webapp::testing;
namespace fs = std::filesystem;
using base::testing::IsOk;
using base::testing::ScopedEnv;

struct InputsWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment page_env{page_dir.path()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};
  std::string user = chat.tmp.Join("user");
  domain::inputsources::ProfileOwners owners{chat.set.get(), chat.input_sources.get()};
  domain::inputsources::ui::InputSourcesService inputs{&owners, chat.referenced_files.get()};
  domain::fileselection::Selector selector{domain::fileselection::NewHostFilesystemScope(user), {}};
  domain::fileselection::ui::FileSelectionService files{&selector, nullptr, chat.referenced_files.get()};

  InputsWorld() {
    fs::create_directories(user + "/picked");
    base::testing::WriteFileOrDie(user + "/.hidden-note", "h");
    base::testing::WriteFileOrDie(user + "/picked/a.txt", "alpha");
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    base::testing::WriteFileOrDie(user + "/picked/big.bin", big);
    base::testing::WriteFileOrDie(user + "/picked/pic.png",
                                  platform::imageasset::testing::PNG(platform::imageasset::testing::Gradient(8, 8)));
  }
  domain::inputsources::ui::DropAdapter drops{&inputs};

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.file_drop = [this](
                            const std::string& scope, const std::string& target,
                            const std::vector<std::string>& paths) -> std::optional<platform::webapp::runtime::Event> {
      return drops.Event(scope, target, paths);
    };
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::fileselection::ui::FileSelectionBinding().For(files));
    options.services.push_back(domain::inputsources::ui::InputSourcesBinding().For(inputs));
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    // The chips' image previews are served by the referenced-files route, as in the program.
    options.asset_chain = [mw = chat.referenced_files->AssetMiddleware()](platform::http::Handler next) {
      return mw(std::move(next));
    };
    return options;
  }
};

TEST(InputSourcesPageTest, RealWindowTakesDroppedFiles) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  InputsWorld world;
  namespace gui = platform::webapp::gui;
  EXPECT_THAT(pages::RunWindow(
                  world.Options(),
                  [&](host::Host& h, gui::Window& window) {
                    pages::WindowPage page(h, window);
                    page.Open("chat", "#chat-body");
                    // The composer's middle, in the page's coordinates.
                    std::string at = MUST(gui::testing::Eval(
                        h.app(), window,
                        "(() => { const r = document.querySelector('.chat-composer')"
                        ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()"));
                    base::json::Value xy = MUST(base::json::Parse(at));
                    double x = xy.as_array()[0].as_double().value_or(0);
                    double y = xy.as_array()[1].as_double().value_or(0);
                    std::vector<std::string> files = {world.user + "/picked/pic.png", world.user + "/picked/a.txt"};
                    ASSERT_THAT(h.app().Invoke([&] { window.DropFiles(x, y, files); }), IsOk());
                    page.Wait("document.querySelectorAll('#chat-sources li').length", "2");
                    page.Wait("!!document.querySelector('#chat-sources li img.chat-source-thumbnail')", "true");
                    // A socket is no input source: the composer says so.
                    ASSERT_THAT(h.app().Invoke([&] { window.DropFiles(x, y, {"/dev/null"}); }), IsOk());
                    page.Wait("document.querySelector('#chat-input-error')?.textContent ?? ''",
                              "\"input source must be a file or folder\"");
                    page.Screenshot("input-sources-window");
                  }),
              IsOk());
}

// The window's "+" offers the desktop's own chooser (GTK's, as no portal runs here) for a folder
// and for files; a user types the path into it and presses Enter, and the folder, then the file
// with its preview, become the composer's input sources.
TEST(InputSourcesPageTest, RealWindowPicksAFolderAndAFileInTheNativeChooser) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  if (!base::process::LookPath("xdotool").ok()) GTEST_SKIP() << base::testing::MissingTool("xdotool is not installed");
  // GTK would ask a desktop portal over the session bus first; the test has neither. Set before
  // the world starts its threads, as the world's own variables are.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  ScopedEnv no_portal("GTK_USE_PORTAL", "0");
  InputsWorld world;
  namespace gui = platform::webapp::gui;
  auto xdotool = [](std::vector<std::string> args) {
    base::process::Command cmd;
    cmd.path = "xdotool";
    cmd.args = std::move(args);
    cmd.env = base::process::CurrentEnviron();
    cmd.stdout_mode = base::process::Stdio::Capture(1 << 16);
    cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
    auto run = base::process::Run(base::Context::Background(), std::move(cmd));
    return run.ok() && run->status.success() ? std::string(base::strings::TrimSpace(run->stdout_capture.data))
                                             : std::string();
  };
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            pages::WindowPage page(h, window);
            page.Open("chat", "#chat-body");
            // The chooser's own window, found by its title once it shows.
            auto find = [&] {
              std::string ids = xdotool({"search", "--onlyvisible", "--name", "^Choose Input sources$"});
              return ids.substr(0, ids.find('\n'));
            };
            auto sources_script = [](const std::string& pick) {
              return "[...document.querySelectorAll('#chat-sources li')].filter(li => li.dataset.path " + pick +
                     ").length";
            };
            auto count = [&](const std::string& script) {
              auto v = gui::testing::Eval(page.app(), page.window(), script);
              return v.ok() ? std::atoi(v->c_str()) : -1;
            };
            auto choose = [&](const std::string& entry, const std::string& path) {
              std::string quoted = "'" + path + "'";
              std::string mine = sources_script("=== " + quoted);
              std::string others = sources_script("!== " + quoted);
              int before = count(others);
              // Ctrl+L opens the location entry (its text selected), the path replaces it,
              // Enter takes it. A chooser still starting may miss keys, or take them in its
              // file list before the entry is open, and then picks what it shows: that pick
              // is removed again and the path given once more. What counts is the source
              // the page shows, not the keys sent.
              for (int round = 0; round < 4 && count(mine) != 1; ++round) {
                page.Click("#chat-add-input");
                page.Click(entry);
                std::string id;
                ASSERT_TRUE(base::testing::Eventually(
                    [&] {
                      id = find();
                      return !id.empty();
                    },
                    std::chrono::seconds(20)));
                for (int attempt = 0; attempt < 6 && !find().empty(); ++attempt) {
                  (void)xdotool({"windowactivate", "--sync", id});
                  (void)xdotool({"windowfocus", "--sync", id});
                  (void)xdotool({"key", "ctrl+l"});
                  (void)xdotool({"type", "--delay", "20", path});
                  (void)xdotool({"key", "Return"});
                  (void)base::testing::Eventually([&] { return find().empty(); }, std::chrono::seconds(5));
                }
                ASSERT_EQ(find(), "");
                (void)base::testing::Eventually([&] { return count(mine) == 1 || count(others) > before; },
                                                std::chrono::seconds(10));
                while (count(others) > before) {
                  page.Run("[...document.querySelectorAll('#chat-sources li')].filter(li => li.dataset.path !== " +
                           quoted + ").pop().querySelector('.chat-source-remove').click()");
                  int left = before + 1;
                  (void)base::testing::Eventually([&] { return count(others) < left; }, std::chrono::seconds(10));
                }
              }
              EXPECT_EQ(count(mine), 1) << path;
            };
            choose("#chat-add-folder", world.user + "/picked");
            page.Wait("document.querySelectorAll('#chat-sources li').length", "1");
            page.Wait("document.querySelector('#chat-sources li')?.textContent.includes('picked')", "true");
            choose("#chat-add-files", world.user + "/picked/pic.png");
            page.Wait("document.querySelector('#chat-sources li img.chat-source-thumbnail')?.naturalWidth ?? 0", "8");
            page.Wait("document.querySelectorAll('#chat-sources li').length", "2");
            page.Screenshot("input-sources-native-chooser");
          }),
      IsOk());
}

TEST(InputSourcesPageTest, ChromiumUploadsResumesAfterAReloadAndBrowses) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  InputsWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/input_sources_page.js",
                                              {pages::OutputPath("input-sources-chromium.png"), world.user});
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  std::string uploads = world.chat.home + "/output/main/uploads";
  for (const std::string name : {"a.txt", "big.bin", "pic.png"})
    EXPECT_EQ(base::testing::ReadFileOrDie(uploads + "/" + name),
              base::testing::ReadFileOrDie(world.user + "/picked/" + name))
        << name;
  if (fs::exists(uploads + "/.staging")) {
    EXPECT_TRUE(fs::is_empty(uploads + "/.staging"));
  }
}

}  // namespace
}  // namespace app
