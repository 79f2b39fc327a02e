// Files and folders attached to chat messages, in the real window (on a private Xvfb when no
// display is set) and in Debian's chromium through the tailnet stand-in, over the real chat
// service, Profile runtime set, input-sources owners and referenced files on a fake `claude`:
// a PNG and a folder added by path reach the Agent as the input-source block and the sent
// bubble shows the PNG's thumbnail; a missing path is refused with a readable message; a
// queued message with a PNG taken back returns its chip with the thumbnail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "platform/http/handler.h"
#include "platform/imageasset/test_images.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
using base::testing::IsOk;
using ::testing::HasSubstr;
using testing::TurnScript;

std::string JS(const std::string& text) { return base::json::Marshal(text).value_or("''"); }

// A path typed into the composer's field as a user would: an input event, then Enter.
std::string AttachScript(const std::string& path) {
  return "(() => { const el = document.querySelector('#chat-source-path'); el.value = " + JS(path) +
         "; el.dispatchEvent(new Event('input', {bubbles: true}));"
         " el.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); })()";
}

struct FilesPageWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment page_env{page_dir.path()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};
  std::string png;
  std::string folder;
  std::string missing;

  FilesPageWorld() {
    std::string files = std::filesystem::canonical(chat.tmp.path()).string() + "/files";
    png = files + "/chart.png";
    folder = files + "/reports";
    missing = files + "/gone.txt";
    base::testing::WriteFileOrDie(png,
                                  platform::imageasset::testing::PNG(platform::imageasset::testing::Gradient(1600, 300)));
    base::testing::WriteFileOrDie(folder + "/q1.txt", "numbers");
    // 1: the message with the PNG and the folder; 2: a Turn that runs until "go2" while a
    // message with the PNG queues behind it.
    chat.fake.SetTurn(1, TurnScript().Emit(testing::InitLine("sess-1")).Emit(testing::ResultLine("sess-1", "Looked.")));
    chat.fake.SetTurn(2, TurnScript()
                             .Emit(testing::InitLine("sess-1"))
                             .Emit(testing::TextLine("Working"))
                             .Await("go2")
                             .Emit(testing::ResultLine("sess-1", "Done.")));
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    options.asset_chain = [mw = chat.referenced_files->AssetMiddleware()](platform::http::Handler next) {
      return mw(std::move(next));
    };
    return options;
  }
  // What the fake was given: the block with one "- @" line per source, in order.
  void ExpectAgentSawSources() {
    std::string prompt = chat.fake.Stdin(1);
    EXPECT_THAT(prompt, HasSubstr("Please compare\\n\\nInput sources:\\n- @" + png + "\\n- @" + folder)) << prompt;
    EXPECT_THAT(chat.fake.Stdin(3), HasSubstr("With the chart")) << "the message sent again after taking it back";
    EXPECT_EQ(chat.fake.Calls(), 3) << "the refused message never reached the Agent";
  }
};

TEST(ChatFilesPageTest, RealWindowAttachesSendsRefusesAndTakesBack) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  FilesPageWorld world;
  base::Error ran = pages::RunWindow(world.Options(), [&](host::Host& h, gui::Window& window) {
    pages::WindowPage page(h, window);
    auto attach = [&](const std::string& path) { page.Run(AttachScript(path)); };
    auto chips = [&](const std::string& where) {
      return "[...document.querySelectorAll('" + where + " .chat-source')].map(e => e.dataset.kind + ':' + " +
             "e.querySelector('.chat-source-path').textContent).join('|')";
    };
    // A thumbnail that the referenced-files route served and the page decoded.
    auto thumbnail_loaded = [&](const std::string& selector) {
      return "(() => { const i = document.querySelector('" + selector +
             "'); return !!i && i.complete && i.naturalWidth > 0; })()";
    };
    // The PNG is attached the moment the field shows, before the page's effects have run (as a
    // paste right after opening the chat can be on a loaded machine): the chip must stay.
    page.Wait("!!document.querySelector('#nav-chat')", "true");
    const std::string on_sight =
        "if (document.querySelector('#chat-source-path')) { seen.disconnect(); " + AttachScript(world.png) + "; }";
    page.Run("new MutationObserver((_, seen) => { " + on_sight +
             " }).observe(document.body, {childList: true, subtree: true})");
    page.Open("chat", "#chat-source-path");
    page.Wait(chips("#chat-sources"), JS("file:" + world.png));
    // The chat without history shows its hint.
    page.Wait(
        "!!document.querySelector('#chat-history') && "
        "getComputedStyle(document.querySelector('#chat-empty')).display",
        "\"block\"");
    page.Wait("document.querySelector('#chat-source-path').value", "\"\"");
    attach(world.folder);
    page.Wait(chips("#chat-sources"), JS("file:" + world.png + "|folder:" + world.folder));
    page.Fill("#chat-body", "Please compare");
    page.Click("#chat-send");
    page.Wait(chips(".chat-message.user .chat-sent-sources"), JS("file:" + world.png + "|folder:" + world.folder));
    page.Wait("document.querySelector('.chat-message.user .chat-text')?.textContent ?? null", "\"Please compare\"");
    page.Wait(thumbnail_loaded(".chat-message.user .rf-thumbnail"), "true");
    // A wide picture opened from its thumbnail lies over the page, whole; the chat does not
    // scroll sideways; a click closes it.
    page.Click(".chat-message.user .rf-thumbnail");
    page.Wait(
        "(() => { const d = document.querySelector('.rf-detail'); const i = d?.querySelector('img');"
        " if (!i || !i.complete) return null; const r = i.getBoundingClientRect();"
        " const list = document.querySelector('#chat-messages');"
        " return getComputedStyle(d).position + ' ' + (r.left >= 0 && r.right <= innerWidth) + ' ' +"
        " (list.scrollWidth <= list.clientWidth); })()",
        "\"fixed true true\"");
    page.Screenshot("chat-files-picture");
    page.Click(".rf-detail");
    page.Wait("!!document.querySelector('.rf-detail')", "false");
    page.Wait("!!document.querySelector('#chat-sources')", "false");
    page.Wait("document.querySelector('.chat-message.agent:last-of-type')?.dataset.state ?? null", "\"completed\"");

    // A path that is not there: nothing is sent and the page says why.
    attach(world.missing);
    page.Fill("#chat-body", "And this one");
    page.Click("#chat-send");
    page.Wait("document.querySelector('#chat-error').textContent.includes('not a file or folder that exists')", "true");
    page.Wait("document.querySelector('#chat-error').textContent.includes('chat:')", "false");
    page.Wait(chips("#chat-sources"), JS("file:" + world.missing));
    page.Click("#chat-sources .chat-source-remove");
    page.Wait("!!document.querySelector('#chat-sources')", "false");

    // Queued behind a running Turn, then taken back: the chip returns with its thumbnail.
    page.Fill("#chat-body", "Hold on");
    page.Click("#chat-send");
    page.Wait("!!document.querySelector('#chat-stop')", "true");
    attach(world.png);
    page.Fill("#chat-body", "With the chart");
    page.Click("#chat-send");
    page.Wait(chips("#chat-queued-sources"), JS("file:" + world.png));
    page.Wait("!!document.querySelector('#chat-sources')", "false");
    page.Click("#chat-take-back");
    page.Wait("!!document.querySelector('#chat-queued')", "false");
    page.Wait(chips("#chat-sources"), JS("file:" + world.png));
    page.Wait(thumbnail_loaded("#chat-sources .chat-source-thumbnail"), "true");
    page.Wait("document.querySelector('#chat-body').value", "\"With the chart\"");
    page.Screenshot("chat-files");
    world.chat.fake.Go("go2");
    page.Wait("!!document.querySelector('#chat-stop')", "false");
    // Sent again once the Turn is over.
    page.Click("#chat-send");
    page.Wait("document.querySelectorAll('.chat-message.user').length", "3");
    page.Wait("!!document.querySelector('#chat-stop')", "false");
  });
  EXPECT_THAT(ran, IsOk());
  world.ExpectAgentSawSources();
}

// Adding a chip moves nothing the user is about to click: the text box, Send and the last
// message stand where they stood, with one chip, with two and with more chips than the composer
// is wide; a path typed wrong says so in the same row.
TEST(ChatFilesPageTest, AddingAChipMovesNeitherTheComposerNorTheLastMessage) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  FilesPageWorld world;
  base::Error ran = pages::RunWindow(world.Options(), [&](host::Host& h, gui::Window& window) {
    pages::WindowPage page(h, window);
    auto attach = [&](const std::string& path) { page.Run(AttachScript(path)); };
    // Where the three stand, in window pixels.
    const std::string where =
        "JSON.stringify([document.querySelector('#chat-body'), document.querySelector('#chat-send'), "
        "[...document.querySelectorAll('#chat-messages .chat-text')].pop()].map((e) => { const r = "
        "e.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.bottom)]; }))";
    page.Open("chat", "#chat-source-path");
    page.Fill("#chat-body", "Hello");
    page.Click("#chat-send");
    page.Wait("document.querySelector('.chat-message.agent:last-of-type')?.dataset.state ?? null", "\"completed\"");
    page.Wait("[...document.querySelectorAll('#chat-messages .chat-text')].pop().textContent", "\"Looked.\"");
    const std::string before = MUST(gui::testing::Eval(page.app(), page.window(), where));
    page.Screenshot("chat-composer-no-chip");

    attach(world.folder);
    page.Wait("document.querySelectorAll('#chat-sources .chat-source').length", "1");
    page.Wait(where, before);
    attach(world.png);
    page.Wait("document.querySelectorAll('#chat-sources .chat-source').length", "2");
    page.Wait(where, before);
    for (int i = 0; i < 8; ++i) attach(world.folder + "/q" + std::to_string(i) + "-a-long-name-of-a-report.txt");
    page.Wait("document.querySelectorAll('#chat-sources .chat-source').length", "10");
    page.Wait(where, before);
    page.Screenshot("chat-composer-chips");
    attach("relative/path.txt");
    page.Wait("document.querySelector('#chat-source-hint')?.textContent ?? null",
              "\"Type the full path of the file or folder, beginning with “/”.\"");
    page.Wait(where, before);
  });
  EXPECT_THAT(ran, IsOk());
}

TEST(ChatFilesPageTest, ChromiumAttachesSendsRefusesAndTakesBack) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  FilesPageWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript(
      "src/app/tests/testdata/chat_files_page.js",
      {pages::OutputPath("chat-files-chromium.png"), world.chat.fake.dir(), world.png, world.folder, world.missing});
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  world.ExpectAgentSawSources();
}

}  // namespace
}  // namespace app
