// The Task tools with the real Claude Code CLI (tools/npm) against a scripted Messages API
// server on 127.0.0.1, inside a loopback-only network namespace, over the Profile runtime set
// as the composition root wires it, in the real window: main's chat is open before the Tasks
// page ever was; the model makes main call create_task and start_task_run; the run's own
// claude works; its reply shows in the open chat once, without a reload; the Tasks page shows
// the run's outcome.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "app/profile_runtimes.h"
#include "app/tests/testing/real_chat_world.h"
#include "base/testing/matchers.h"
#include "domain/conversation/ui/binding.h"
#include "domain/profiles/ui/binding.h"
#include "domain/profiles/ui/service.h"
#include "domain/tasks/mcp/adapter.h"
#include "domain/tasks/ui/binding.h"
#include "domain/tasks/ui/service.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace pages = platform::webapp::testing;
namespace tasks = domain::tasks;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using platform::claude::testing::ToolResult;

constexpr char kMarker[] = "DIGEST-READY-7f3a";

// The model's side: main is asked for a digest Task, makes it, starts it, and says so; the
// Task's own run answers with the marker.
class TasksToolsScript {
 public:
  Reply operator()(const ReceivedRequest& r) {
    std::vector<ToolResult> results = r.ToolResults();
    if (!results.empty()) {
      const ToolResult& last = results.back();
      std::lock_guard lock(mu_);
      results_.push_back(last);
      if (last.tool_use_id == "toolu_create") {
        std::smatch m;
        if (last.is_error || !std::regex_search(last.content, m, std::regex("Created task (task_[0-9a-f]+)")))
          return Reply().Text("The Task could not be made.");
        task_id_ = m[1];
        return Reply().ToolUse("toolu_start", "mcp__tarnwick__start_task_run", R"({"id":")" + task_id_ + R"("})");
      }
      if (last.tool_use_id == "toolu_start") return Reply().Text(last.is_error ? "It did not start." : "Started it.");
    }
    std::string text = r.LastUserText();
    if (text.find("Write the digest") != std::string::npos) return Reply().Text(std::string("Digest: ") + kMarker);
    if (text.find("Make me a daily digest Task") != std::string::npos) {
      return Reply().ToolUse(
          "toolu_create", "mcp__tarnwick__create_task",
          R"({"name":"Daily digest","prompt":"Write the digest of today.","post_final_reply_to_chat":true})");
    }
    return Reply().Text("ok");  // the CLI's own side requests
  }
  std::vector<ToolResult> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  std::mutex mu_;
  std::vector<ToolResult> results_;
  std::string task_id_;
};

TEST(TaskToolsRealClaudeTest, MainMakesAndStartsATaskWhoseReplyReachesTheOpenChat) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir tmp;
  const std::string home = tmp.Join("home");
  const std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env{"HOME", user_home.c_str()};
  ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  pages::PageEnvironment page_env{tmp.path()};
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  TasksToolsScript script;
  server->SetResponder([&](const ReceivedRequest& r) { return script(r); });
  webapp::events::HostEventDispatcher dispatcher;
  testing::RealChatWorld world(home, user_home, server->BaseURL(), dispatcher.Emitter());
  // The Task tools after the memory tools, as the composition root adds them; the Tasks
  // service hears every Owner from its build on.
  if (world.tools) world.tools->AddToolProvider(tasks::mcp::NewProfileAdapter(world.set.get()));
  tasks::ui::TasksService tasks_service(world.set.get(), world.referenced_files.get(), dispatcher.Emitter(),
                                        {.subscribe_on_resolve = false});
  std::mutex statuses_mu;
  std::vector<std::string> statuses;
  world.set->SetTaskChangeHandler([&](const tasks::Change& c) {
    if (c.record) {
      std::lock_guard lock(statuses_mu);
      if (statuses.empty() || statuses.back() != c.record->status) statuses.push_back(c.record->status);
    }
    tasks_service.HandleTaskChange(c);
  });
  platform::imageasset::UploadManager uploads;
  domain::profiles::ui::ProfilesService profiles_service(*world.profiles, uploads, dispatcher.Emitter());
  webapp::host::HostOptions options = pages::PageOptions();
  options.services.push_back(pages::OrdinaryLifecycle());
  options.services.push_back(domain::profiles::ui::ProfilesBinding().For(profiles_service));
  options.services.push_back(domain::conversation::ui::ChatBinding().For(*world.chat));
  options.services.push_back(tasks::ui::TasksBinding().For(tasks_service));
  options.dispatcher = &dispatcher;
  EXPECT_THAT(pages::RunWindow(std::move(options),
                               [&](webapp::host::Host& host, webapp::gui::Window& window) {
                                 pages::WindowPage page(host, window);
                                 page.Open("chat", "#chat-body");
                                 page.Fill("#chat-body", "Make me a daily digest Task and run it now.");
                                 page.Click("#chat-send");
                                 // The run's reply, posted into main's chat, shows once without a reload.
                                 page.Wait(
                                     "[...document.querySelectorAll('.chat-message')].filter((m) => "
                                     "m.textContent.includes('" +
                                         std::string(kMarker) + "')).length > 0",
                                     "true");
                                 page.Wait(
                                     "[...document.querySelectorAll('.chat-message')].filter((m) => "
                                     "m.textContent.includes('" +
                                         std::string(kMarker) + "')).length",
                                     "1");
                                 page.Screenshot("tasks-real-chat");
                                 // The Tasks page, opened only now, shows the finished run.
                                 page.Open("tasks", ".tasks-task[data-name='Daily digest']");
                                 page.Wait("document.querySelector('.tasks-run-row')?.dataset.status", "\"succeeded\"");
                                 page.Screenshot("tasks-real-page");
                               }),
              IsOk());
  std::vector<ToolResult> results = script.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].is_error) << results[0].content;
  EXPECT_FALSE(results[1].is_error) << results[1].content;
  // The run may already have been handed to its worker when the tool answers.
  EXPECT_THAT(results[1].content, ::testing::ContainsRegex("run run_[0-9a-f]+ is (queued|running)\\."));
  {
    std::lock_guard lock(statuses_mu);
    EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "succeeded"}));
  }
  EXPECT_THAT(world.Transcript(), ::testing::HasSubstr(kMarker));
  world.set->SetTaskChangeHandler({});
}

}  // namespace
}  // namespace app
