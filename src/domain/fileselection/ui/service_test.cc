/*
 * Drives the service mostly as the web UI does: Call looks a method up by name in the binding,
 * passes JSON text and returns the reply as JSON text. Behind it stand a real Selector on a
 * temporary home, a fake clock and a resolver with a hook. The tests check which parts of the
 * shared reply are filled, which stay null or empty, and how refusals appear.
 */
#include "domain/fileselection/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/fileselection/ui/binding.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "platform/imageasset/test_images.h"

namespace domain::fileselection::ui {
namespace {

using base::json::Value;
using base::testing::IsOk;
namespace fs = std::filesystem;

// Resolves like the input-sources owner, after running a step in between.
struct Resolver final : InputSourceResolver {
  base::Result<std::vector<inputsources::Source>> Resolve(const std::vector<std::string>& paths) const override {
    if (before) before();
    return inputsources::ResolveSources(paths);
  }
  // Left empty, it is skipped; a test sets it to change the disk between the Selector's check and
  // the second one.
  std::function<void()> before;
};

class FileSelectionServiceTest : public ::testing::Test {
 protected:
  // HOME is pointed at the test's home because ResolveSources is handed only paths, and no home to
  // shorten them by.
  FileSelectionServiceTest() : home_env_("HOME", Home().c_str()) {
    fs::create_directories(Home() + "/docs");
    base::testing::WriteFileOrDie(Home() + "/docs/pic.png",
                                  platform::imageasset::testing::PNG(platform::imageasset::testing::Gradient(4, 4)));
    base::testing::WriteFileOrDie(Home() + "/docs/notes.txt", "n");
    bound_ = FileSelectionBinding().For(service_);
  }
  std::string Home() const { return fs::weakly_canonical(tmp_.path()).string() + "/home"; }
  // A call through the bound method; the reply as JSON text.
  std::string Call(const std::string& method, const std::string& request) {
    for (auto& [name, m] : bound_.methods) {
      if (name != method) continue;
      // A bound method takes its arguments as a JSON array, so the single request object is
      // wrapped in brackets.
      base::Result<Value> got = m(base::Context::Background(), MUST(base::json::Parse("[" + request + "]")));
      return got.ok() ? MUST(base::json::Marshal(*got)) : "error: " + got.error().Message();
    }
    return "no method";
  }
  Value Parse(const std::string& text) { return MUST(base::json::Parse(text)); }

  // The order of these members matters: Home() reads tmp_, selector_ points to clock_, and
  // service_ points to the three objects before it.
  base::testing::TempDir tmp_;
  base::testing::ScopedEnv home_env_;
  base::FakeClock clock_;
  // Built before the constructor body creates the home folder, so its links cannot be resolved yet
  // and the path is kept as given. Home() therefore has to return a resolved path already.
  Selector selector_{NewHostFilesystemScope(Home()), {.clock = &clock_, .output_root = Home() + "/out"}};
  Resolver resolver_;
  std::unique_ptr<referencedfiles::Manager> manager_ = referencedfiles::Manager::New();
  FileSelectionService service_{&selector_, &resolver_, manager_.get()};
  platform::webapp::runtime::Service bound_;
};

TEST_F(FileSelectionServiceTest, RefusalsAreReplies) {
  std::string unknown = Call("Start", R"({"purpose":"photos"})");
  EXPECT_THAT(unknown, ::testing::HasSubstr(
                           R"("failure":{"code":"invalid-request","message":"unknown file-selection purpose"})"));
  EXPECT_THAT(unknown, ::testing::HasSubstr(R"("entries":null)"));
  // Without initialPath the session opens at home, shown as ~.
  Value started = Parse(Call("Start", R"({"purpose":"input-source"})"));
  std::string id = started.Find("view")->Find("sessionId")->as_string();
  EXPECT_EQ(started.Find("view")->Find("displayPath")->as_string(), "~");
  EXPECT_EQ(started.Find("view")->Find("title")->as_string(), "Browse this computer for Input sources");
  // Exactly the session's lifetime, at which it has already ended.
  clock_.Advance(std::chrono::seconds(900));
  EXPECT_THAT(Call("Browse", R"({"sessionId":")" + id + R"(","path":"~/docs"})"),
              ::testing::HasSubstr(R"({"code":"session-ended","message":"this file-selection session has ended"})"));
  EXPECT_EQ(Call("End", R"({"sessionId":"anything"})"), "null");
  // The purpose is a valid one, so the refusal comes from the missing Selector alone.
  FileSelectionService none(nullptr, nullptr, nullptr);
  EXPECT_EQ(MUST(none.Start({"input-source", ""})).failure.message, "file selection is unavailable");
}

TEST_F(FileSelectionServiceTest, SelectionsBecomeInputSources) {
  std::string id = Parse(Call("Start", R"({"purpose":"task-output","initialPath":"~/docs"})"))
                       .Find("view")
                       ->Find("sessionId")
                       ->as_string();
  Value one = Parse(Call("Select", R"({"sessionId":")" + id + R"(","path":"~/docs"})"));
  EXPECT_EQ(one.Find("selection")->Find("displayPath")->as_string(), "~/docs");
  // A single selection leaves the view at its defaults, with null lists and an empty title.
  EXPECT_TRUE(one.Find("view")->Find("entries")->is_null());
  EXPECT_EQ(one.Find("view")->Find("title")->as_string(), "");

  std::string many = Parse(Call("Start", R"({"purpose":"input-source","initialPath":"~/docs"})"))
                         .Find("view")
                         ->Find("sessionId")
                         ->as_string();
  Value got =
      Parse(Call("SelectMany", R"({"sessionId":")" + many + R"(","paths":["~/docs/pic.png","~/docs/notes.txt"]})"));
  const auto& sources = got.Find("inputSources")->as_array();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].Find("displayPath")->as_string(), "~/docs/pic.png");
  EXPECT_EQ(sources[0].Find("imagePreview")->Find("kind")->as_string(), "image");
  EXPECT_TRUE(sources[1].Find("imagePreview")->is_null());
  EXPECT_EQ(got.Find("selection")->Find("path")->as_string(), "");

  // The Selector still finds both files; notes.txt vanishes just before the second check. So the
  // code is "invalid-path", not the Selector's "not-found", and pic.png is not returned on its
  // own.
  resolver_.before = [this] { fs::remove(Home() + "/docs/notes.txt"); };
  Value gone =
      Parse(Call("SelectMany", R"({"sessionId":")" + many + R"(","paths":["~/docs/pic.png","~/docs/notes.txt"]})"));
  EXPECT_EQ(gone.Find("failure")->Find("code")->as_string(), "invalid-path");
  EXPECT_TRUE(gone.Find("inputSources")->is_null());
}

}  // namespace
}  // namespace domain::fileselection::ui
