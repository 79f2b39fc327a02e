#pragma once
// The chat world behind a page in the real window: the page's environment, the host's event
// dispatcher the chat service sends its events on, and the host options that serve the chat
// over them. Also the two steps every page test takes in the window, and a saved transcript
// entry as the Memory writes it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/tests/testing/chat_world.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/conversation/ui/binding.h"
#include "domain/memory/public/transcript.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app::testing {

struct ChatPageWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  platform::webapp::testing::PageEnvironment page_env{page_dir.path()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  ChatWorld chat{dispatcher.Emitter()};

  platform::webapp::host::HostOptions Options() {
    platform::webapp::host::HostOptions options = platform::webapp::testing::PageOptions();
    options.services.push_back(platform::webapp::testing::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    return options;
  }
};

// Runs scripts in a window's page and waits for their values; a failed step fails the test
// with the script that failed.
class PageSteps {
 public:
  PageSteps(platform::webapp::gui::Application& app, platform::webapp::gui::Window& window,
            std::chrono::milliseconds timeout = std::chrono::seconds(20))
      : app_(app), window_(window), timeout_(timeout) {}

  // Runs `script` as a statement.
  void Run(const std::string& script) {
    ASSERT_THAT(platform::webapp::gui::testing::Eval(app_, window_, script + "; 1"), base::testing::IsOk()) << script;
  }
  // Waits until `script` yields `want` (JSON text).
  void Wait(const std::string& script, const std::string& want) {
    EXPECT_EQ(platform::webapp::gui::testing::WaitForValue(app_, window_, script, want, timeout_).value_or("?"), want)
        << script;
  }

 private:
  platform::webapp::gui::Application& app_;
  platform::webapp::gui::Window& window_;
  std::chrono::milliseconds timeout_;
};

// One Turn's entry in a saved day file of the transcript.
inline std::string TranscriptEntry(const domain::memory::TranscriptTurn& t) {
  domain::memory::FormattedTurn f = domain::memory::FormatTranscriptTurn(t);
  return f.header + "\n" + f.body + "\n\n";
}

}  // namespace app::testing
