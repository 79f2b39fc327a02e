// Images a CLI generated during a Turn: the conversation Owner over the referenced-files
// adapter saves them under the Agent's output folder, and the reply that is published, stored
// and projected links them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/conversation_runtime.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/memory/public/store.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "platform/imageasset/test_images.h"

namespace app {
namespace {

namespace conversation = domain::conversation;
namespace invokers = platform::invokers;
namespace img = platform::imageasset::testing;
using base::testing::IsOk;
using ::testing::HasSubstr;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// One reply, whatever is asked.
class ReplyInvoker final : public invokers::Invoker {
 public:
  invokers::Outcome Invoke(const base::Context&, const invokers::Request&) override { return outcome; }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }
  invokers::Outcome outcome;
};

class OneAgent final : public conversation::AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    return base::OnceClosure([] {});
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<conversation::Components> ConversationComponents(std::string_view) override {
    conversation::Components c;
    c.store = store;
    c.target.selection = {"claude", "anthropic", "claude-test"};
    c.target.invoker = invoker;
    c.target.installation.path = "inst-1";
    return c;
  }
  base::Result<std::optional<conversation::NotReady>> Readiness(std::string_view) override {
    return std::optional<conversation::NotReady>();
  }
  domain::memory::Store* store = nullptr;
  std::shared_ptr<ReplyInvoker> invoker = std::make_shared<ReplyInvoker>();
};

struct World {
  World() {
    dir.Put("main", "SOUL.md", "# Main\n\nHelpful.\n");
    dir.Put("main", "AGENTS.md", "# Rules\n\nBe brief.\n");
    dir.Put("main", "agent.json", R"({"name":"Main"})");
    store = MUST(domain::memory::Store::OpenAt(dir.root(), "main"));
    sessions = MUST(conversation::sessions::Manager::Open(dir.path() + "/state/sessions.json"));
    agent.store = store.get();
    conversation::OwnerOptions o;
    o.profile_id = "p1";
    o.profile_root = dir.path();
    o.runtime = &agent;
    o.sessions = sessions.get();
    o.registry = MUST(domain::agents::NewProfileRegistry(dir.path(), true));
    o.referenced_files = &files;
    owner = MUST(conversation::Owner::New(std::move(o)));
    sub = owner->Subscribe([this](const conversation::Event& ev) {
      std::lock_guard lock(mu);
      if (const auto* done = std::get_if<conversation::TurnCompletedEvent>(&ev)) completed = *done;
      if (const auto* failed = std::get_if<conversation::TurnFailedEvent>(&ev)) {
        ADD_FAILURE() << "the Turn failed: " << failed->error;
        completed = conversation::TurnCompletedEvent{};
      }
      cv.notify_all();
    });
  }
  ~World() {
    sub.Reset();
    owner.reset();
  }
  conversation::TurnCompletedEvent Run(std::string reply, std::vector<invokers::GeneratedImage> images) {
    agent.invoker->outcome.response.text = std::move(reply);
    agent.invoker->outcome.response.session_id = "sess-1";
    agent.invoker->outcome.response.generated_images = std::move(images);
    EXPECT_THAT(owner->SendMessage("p1", "main", "", "Draw a chart", "n1"), IsOk());
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return completed.has_value(); }));
    return completed.value_or(conversation::TurnCompletedEvent{});
  }
  std::string OutputFolder() const { return dir.path() + "/output/main/generated-images"; }
  std::vector<std::string> Saved() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(OutputFolder(), ec)) out.push_back(e.path().string());
    return out;
  }
  std::string Transcript() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/agents/main/memory", ec))
      if (e.path().extension() == ".md") out += base::testing::ReadFileOrDie(e.path().string());
    return out;
  }

  domain::agents::testing::ProfileDir dir;
  std::unique_ptr<domain::memory::Store> store;
  std::unique_ptr<conversation::sessions::Manager> sessions;
  std::unique_ptr<domain::referencedfiles::Manager> manager = domain::referencedfiles::Manager::New();
  ConversationReferencedFiles files{*manager};
  OneAgent agent;
  std::unique_ptr<conversation::Owner> owner;
  base::Registration sub;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<conversation::TurnCompletedEvent> completed;
};

// The projected items' reference paths.
std::vector<std::string> ItemPaths(const conversation::Projection& p) {
  std::vector<std::string> out;
  base::json::Value v = MUST(base::json::Parse(p.text));
  const base::json::Value* items = v.Find("items");
  if (items == nullptr || items->is_null()) return out;
  for (const base::json::Value& item : items->as_array()) out.push_back(item.Find("referencePath")->as_string());
  return out;
}

TEST(GeneratedImagesTurn, RepliesLinkWhatTheCLIGenerated) {
  const std::string png = img::PNG(img::Gradient(12, 8));
  const std::string note = "\n\nSome generated images could not be attached.";
  struct Case {
    const char* name;
    std::string reply;                 // the CLI's reply; "@" stands for the CLI's own file
    bool cli_file;                     // the CLI saved the image itself, at @
    std::vector<std::string> base64s;  // one generated record each (saved path @ when cli_file)
    size_t saved;                      // files in the Agent's output folder afterwards
    std::string want;                  // the completed reply; "#" stands for the saved file's link
    bool projected;                    // the reply's items name the image
  };
  std::vector<Case> cases = {
      {"base64 only", "Here is the chart.", false, {Base64(png)}, 1, "Here is the chart.\n\n#", true},
      {"empty reply", "", false, {Base64(png)}, 1, "#", true},
      {"already linked", "Done: ![chart](file://@)", true, {""}, 0, "Done: ![chart](file://@)", true},
      {"bad base64", "Here.", false, {"not base64!"}, 0, "Here." + note, false},
      {"one good, one bad", "Two.", false, {Base64(png), "%%%"}, 1, "Two.\n\n#" + note, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::string cli = w.dir.path() + "/cli-chart.png";
    auto at = [&](std::string s) {
      for (size_t i; (i = s.find('@')) != std::string::npos;) s.replace(i, 1, cli);
      return s;
    };
    if (c.cli_file) base::testing::WriteFileOrDie(cli, png);
    std::vector<invokers::GeneratedImage> images;
    for (const std::string& b : c.base64s) images.push_back({c.cli_file ? cli : "", b});

    conversation::TurnCompletedEvent done = w.Run(at(c.reply), images);

    std::vector<std::string> saved = w.Saved();
    ASSERT_EQ(saved.size(), c.saved);
    std::string want = at(c.want);
    if (!saved.empty()) {
      EXPECT_EQ(base::testing::ReadFileOrDie(saved[0]), png);
      EXPECT_TRUE(saved[0].ends_with(".png")) << saved[0];
      std::string link = "[Generated image](<file://" + saved[0] + ">)";
      want.replace(want.find('#'), 1, link);
    }
    EXPECT_EQ(done.agent_reply_clean, want);
    // What is stored is what was shown.
    EXPECT_THAT(w.Transcript(), HasSubstr(want));
    std::vector<std::string> items = ItemPaths(done.referenced_files);
    if (c.projected) {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0], saved.empty() ? cli : saved[0]);
    } else {
      EXPECT_TRUE(items.empty());
    }
  }
}

}  // namespace
}  // namespace app
