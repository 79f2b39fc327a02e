// Files and folders attached to a chat message, through the chat UI binding over the Profile
// runtime set and its input-sources owner, on the fake `claude`: what the Agent is given, what
// is refused before anything runs, and what a queued message hands back to the chat box.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "platform/imageasset/test_images.h"

namespace app {
namespace {

using base::testing::IsOk;
using testing::ChatWorld;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TurnScript;

// Runs chat messages with attached paths through the bound methods of the chat service, with JSON
// in and JSON out, and compares the results with what the fake CLI received. The fixture lays out
// one PNG, one folder with a file and a symlink to the PNG, and its helpers build request text
// that ends in a lookup by method name. One test walks accepted and refused requests in sequence
// on a single chat world, so its counts accumulate from case to case. The other holds a Turn open
// so that a second message has to queue, then takes that message back.
class ChatInputSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bound_ = domain::conversation::ui::ChatBinding().For(*w_.chat);
    ASSERT_THAT(w_.chat->ServiceStartup(base::Context::Background()), IsOk());
    // Expected prompts and errors contain resolved paths, so the base is made canonical first;
    // with a temp directory behind a symlink the plain path would not match them.
    std::string files = std::filesystem::canonical(w_.tmp.path()).string() + "/files";
    png_ = files + "/chart.png";
    folder_ = files + "/reports";
    base::testing::WriteFileOrDie(png_,
                                  platform::imageasset::testing::PNG(platform::imageasset::testing::Gradient(8, 8)));
    base::testing::WriteFileOrDie(folder_ + "/q1.txt", "numbers");
    std::filesystem::create_symlink(png_, files + "/latest.png");
  }
  // The request becomes the only element of the argument array. A name the binding does not list
  // yields an error result, not a crash.
  base::Result<base::json::Value> Call(std::string_view method, const std::string& request) {
    base::json::Value args = MUST(base::json::Parse("[" + request + "]"));
    for (auto& [name, fn] : bound_.methods)
      if (name == method) return fn(base::Context::Background(), args);
    return base::Error::New("no method");
  }
  // `sources` is a JSON list of {"kind","path","displayPath"}.
  base::Result<base::json::Value> Send(const std::string& body, const std::string& nonce, const std::string& sources) {
    // The body is marshalled and may hold quotes or line breaks; the nonce is pasted in raw, so it
    // must contain nothing that JSON needs escaped.
    return Call("SendMessageWithInputSources", R"({"profileId":"default","agentId":"main","stream":"","body":)" +
                                                   MUST(base::json::Marshal(body)) + R"(,"clientNonce":")" + nonce +
                                                   R"(","inputSources":)" + sources + "}");
  }
  static std::string Source(const std::string& kind, const std::string& path) {
    return R"({"kind":")" + kind + R"(","path":)" + MUST(base::json::Marshal(path)) + R"(,"displayPath":"x"})";
  }

  // Declared before the binding so that it is destroyed after it: the bound functions work on this
  // world's chat service.
  ChatWorld w_;
  platform::webapp::runtime::Service bound_;
  std::string png_, folder_;
};

TEST_F(ChatInputSourcesTest, TheAgentGetsOneLinePerResolvedSourceAndRefusalsSendNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string sources;
    std::string block;  // what the Agent's message ends with (JSON-escaped); empty: refused
    std::string error;
  };
  std::string latest = png_.substr(0, png_.rfind('/')) + "/latest.png";
  std::vector<Case> cases = {
      // Sent as a folder, through a link and directly: one file line.
      {"a file twice, once through a link", "Please compare",
       "[" + Source("folder", png_) + "," + Source("file", latest) + "," + Source("file", folder_) + "]",
       "Please compare\\n\\nInput sources:\\n- @" + png_ + "\\n- @" + folder_, ""},
      {"no body, one folder", "", "[" + Source("folder", folder_) + "]", "Input sources:\\n- @" + folder_, ""},
      {"a missing path", "Hi", "[" + Source("file", png_) + "," + Source("file", folder_ + "/gone.txt") + "]", "",
       "chat: resolve input source: realpath " + folder_ + "/gone.txt: no such file or directory"},
      {"a relative path", "Hi", "[" + Source("file", "files/chart.png") + "]", "",
       "chat: input source path must be absolute: \"files/chart.png\""},
      {"no sources", "Hi", "[]", "", "chat: at least one input source is required"},
  };
  // Counts accepted cases only. It is also the 1-based number of the fake's run whose stdin is
  // read, so a refused case must leave it unchanged.
  int calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::json::Value> r = Send(c.body, std::string("nonce-") + c.name, c.sources);
    if (!c.error.empty()) {
      EXPECT_THAT(r, base::testing::ErrorText(c.error));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Find("state")->as_string(), "accepted");
    ++calls;
    // Completed events add up over the whole loop: the second accepted case waits for two, not
    // one.
    ASSERT_EQ(w_.events.WaitFor("chat:turn-completed", calls).size(), size_t(calls));
    // Without this the next case could reach a chat that is still busy and be answered "queued"
    // instead of "accepted".
    ASSERT_TRUE(w_.WaitIdle());
    std::string prompt = w_.fake.Stdin(calls);
    EXPECT_THAT(prompt, HasSubstr(c.block)) << prompt;
    std::string line = "- @" + png_;
    // First and last position agree when the line occurs once, and also when it is absent (both
    // npos), as in the folder-only case.
    EXPECT_EQ(prompt.find(line), prompt.rfind(line)) << "listed once: " << prompt;
  }
  // A refused case that had started the CLI would show here as an extra run.
  EXPECT_EQ(w_.fake.Calls(), calls);
  // The user's bubble projects the attached PNG as a file item; a folder is never one.
  base::json::Value started = MUST(base::json::Parse(w_.events.WaitFor("chat:turn-started")[0]));
  const base::json::Value* items = started.Find("userMessage")->Find("referencedFiles")->Find("items");
  ASSERT_NE(items, nullptr);
  // The first Turn attached the PNG and the folder, which leaves one item.
  ASSERT_EQ(items->as_array().size(), 1u);
  EXPECT_EQ(items->as_array()[0].Find("kind")->as_string(), "image");
}

TEST_F(ChatInputSourcesTest, ATakenBackMessageReturnsItsSourcesWithTheImagePreview) {
  // The first Turn stays open until "go", which is what makes the second message queue.
  w_.fake.SetTurn(
      1, TurnScript().Emit(testing::InitLine("sess-1")).Await("go").Emit(testing::ResultLine("sess-1", "Done.")));
  ASSERT_THAT(Send("First", "n1", "[" + Source("folder", folder_) + "]"), IsOk());
  base::Result<base::json::Value> queued =
      Send("With the chart", "n2", "[" + Source("file", png_) + "," + Source("folder", folder_) + "]");
  ASSERT_THAT(queued, IsOk());
  EXPECT_EQ(queued->Find("state")->as_string(), "queued");
  base::Result<base::json::Value> back =
      Call("DequeueQueuedMessage", R"({"profileId":"default","agentId":"main","stream":"","clientNonce":"n2"})");
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->Find("body")->as_string(), "With the chart");
  const auto& sources = back->Find("inputSources")->as_array();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].Find("kind")->as_string(), "file");
  EXPECT_EQ(sources[0].Find("path")->as_string(), png_);
  const base::json::Value* preview = sources[0].Find("imagePreview");
  ASSERT_NE(preview, nullptr);
  ASSERT_FALSE(preview->is_null());
  EXPECT_EQ(preview->Find("kind")->as_string(), "image");
  EXPECT_FALSE(preview->Find("capability")->as_string().empty());
  EXPECT_EQ(sources[1].Find("kind")->as_string(), "folder");
  // The folder's key is present and holds JSON null; the file's preview must be a real object.
  EXPECT_TRUE(sources[1].Find("imagePreview")->is_null());
  // Released only after the take-back, since a finished Turn would let the queued message run.
  w_.fake.Go("go");
  ASSERT_EQ(w_.events.WaitFor("chat:turn-completed").size(), 1u);
  EXPECT_EQ(w_.fake.Calls(), 1) << "the taken-back message never ran";
}

}  // namespace
}  // namespace app
