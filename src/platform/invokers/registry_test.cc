#include "platform/invokers/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace platform::invokers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeInvoker : public Streamer, public VersionInspector {
 public:
  explicit FakeInvoker(std::string name) : name_(std::move(name)) {}
  Outcome Invoke(const base::Context&, const Request&) override { return {}; }
  Outcome InvokeStream(const base::Context&, const Request&, const StreamHandler&) override { return {}; }
  std::string Name() const override { return name_; }
  bool SupportsAgentRole() const override { return true; }
  base::Result<std::string> InspectVersion(const base::Context&, const std::string&) override {
    return std::string("1.0.0");
  }

 private:
  std::string name_;
};

class PlainInvoker : public Invoker {
 public:
  Outcome Invoke(const base::Context&, const Request&) override { return {}; }
  std::string Name() const override { return "plain"; }
  bool SupportsAgentRole() const override { return false; }
};

TEST(RegistryTest, KeepsFirstRegistrationOrderAcrossRemoveAndReplace) {
  Registry reg;
  for (const char* n : {"codex", "claude", "pi"}) reg.Register(std::make_shared<FakeInvoker>(n));
  EXPECT_THAT(reg.Names(), ElementsAre("codex", "claude", "pi"));

  reg.Unregister("claude");
  EXPECT_THAT(reg.Names(), ElementsAre("codex", "pi"));
  EXPECT_EQ(reg.ByName("claude"), nullptr);
  reg.Register(std::make_shared<FakeInvoker>("claude"));
  EXPECT_THAT(reg.Names(), ElementsAre("codex", "pi", "claude"));

  auto second = std::make_shared<FakeInvoker>("codex");
  reg.Register(second);
  EXPECT_THAT(reg.Names(), ElementsAre("codex", "pi", "claude"));
  EXPECT_EQ(reg.ByName("codex"), second);

  reg.Unregister("unknown");
  EXPECT_THAT(reg.Names(), ElementsAre("codex", "pi", "claude"));
  EXPECT_EQ(reg.ByName("unknown"), nullptr);
  EXPECT_EQ(reg.AssignedName("agent"), "");
}

TEST(RegistryTest, NamesIsACopy) {
  Registry reg;
  reg.Register(std::make_shared<FakeInvoker>("codex"));
  std::vector<std::string> names = reg.Names();
  names.push_back("mutated");
  names[0] = "changed";
  EXPECT_THAT(reg.Names(), ElementsAre("codex"));
}

TEST(CapabilityTest, CallersAskForOneCapabilityAtATime) {
  std::shared_ptr<Invoker> fake = std::make_shared<FakeInvoker>("pi");
  std::shared_ptr<Invoker> plain = std::make_shared<PlainInvoker>();
  ASSERT_NE(Offers<VersionInspector>(fake), nullptr);
  EXPECT_NE(Offers<Streamer>(fake), nullptr);
  EXPECT_EQ(Offers<ModelQuerier>(fake), nullptr);
  EXPECT_EQ(Offers<VersionInspector>(plain), nullptr);
  EXPECT_EQ(Offers<Streamer>(plain.get()), nullptr);
}

TEST(QuestionAnswerTest, Values) {
  struct Case {
    std::vector<std::string> selected;
    std::string other;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"Red", " Blue "}, "  teal  ", {"Red", " Blue ", "teal"}},
      {{"Red", "Blue"}, "   ", {"Red", "Blue"}},
      {{}, "\t\n", {}},
      {{},
       "\xC2\xA0"
       "free\xE3\x80\x80",
       {"free"}},  // Unicode spaces trimmed too
  };
  for (const Case& c : cases) {
    QuestionAnswer a{"q1", c.selected, c.other};
    EXPECT_EQ(a.Values(), c.want) << c.other;
  }
}

TEST(RolesTest, Predicates) {
  EXPECT_TRUE(IsAgent("agent"));
  EXPECT_FALSE(IsAgent("assistant"));
  EXPECT_TRUE(ToolUsing("agent"));
  EXPECT_TRUE(ToolUsing("assistant"));
  EXPECT_FALSE(ToolUsing("entity"));
  EXPECT_FALSE(ToolUsing(""));
}

TEST(SignInJSONTest, EmptyOptionalMembersAreLeftOut) {
  EXPECT_EQ(MUST(base::json::Marshal(SignInNotice{})), R"({"message":""})");
  EXPECT_EQ(MUST(base::json::Marshal(SignInNotice{"Open", "https://x/y?a&b", "AB-12", "w"})),
            R"({"message":"Open","url":"https://x/y?a\u0026b","code":"AB-12","warning":"w"})");
  EXPECT_EQ(MUST(base::json::Marshal(SignInPrompt{"secret", "Paste the key", ""})),
            R"({"kind":"secret","message":"Paste the key"})");
  EXPECT_EQ(MUST(base::json::Marshal(SignInPrompt{"text", "", "sk-..."})),
            R"({"kind":"text","message":"","placeholder":"sk-..."})");
}

}  // namespace
}  // namespace platform::invokers
