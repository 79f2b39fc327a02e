// The knowledge base as the two audiences see it: which topics exist, their shape, the index
// the runtime contract carries, and the lookups get_topic makes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "domain/prompts/template_set.h"

namespace domain::prompts {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::vector<std::string> kUserTopics = {
    "chat",     "configuration", "files", "memory-model", "memory-optimization", "running-tarnwick",
    "services", "skills",        "tasks"};
const std::vector<std::string> kAllTopics = {"agent-management",
                                             "chat",
                                             "configuration",
                                             "files",
                                             "memory-model",
                                             "memory-optimization",
                                             "profiles",
                                             "running-tarnwick",
                                             "service-management",
                                             "services",
                                             "skill-management",
                                             "skills",
                                             "tarnwick-bugs",
                                             "task-management",
                                             "tasks",
                                             "turn-diagnosis"};

std::vector<std::string> Names(const std::vector<KBTopic>& topics) {
  std::vector<std::string> out;
  for (const KBTopic& t : topics) out.push_back(t.name);
  return out;
}

class Capture : public base::log::Sink {
 public:
  void Write(std::string_view record) override { lines.emplace_back(record); }
  std::vector<std::string> lines;
};

TEST(KBTest, EachAudienceSeesExactlyItsTopicsInByteOrder) {
  const TemplateSet& set = TemplateSet::Embedded();
  EXPECT_THAT(Names(set.Topics(Audience::kUserAgent)), ElementsAreArray(kUserTopics));
  EXPECT_THAT(Names(set.Topics(Audience::kAssistant)), ElementsAreArray(kAllTopics));
  // Every topic file is served to the assistant: none of ours fails to render.
  EXPECT_EQ(set.List("kb").size(), kAllTopics.size());
  for (const std::string& name : kAllTopics) {
    bool user = std::find(kUserTopics.begin(), kUserTopics.end(), name) != kUserTopics.end();
    EXPECT_EQ(TemplateSet::TopicVisible(name, Audience::kUserAgent), user) << name;
    auto for_user = set.TopicByName(name, Audience::kUserAgent);
    ASSERT_THAT(for_user, IsOk());
    EXPECT_EQ(for_user->has_value(), user) << name;
  }
}

TEST(KBTest, TopicsHaveTitleBlankLineAndOneLineSummary) {
  const TemplateSet& set = TemplateSet::Embedded();
  for (Audience a : {Audience::kUserAgent, Audience::kAssistant}) {
    for (const KBTopic& t : set.Topics(a)) {
      SCOPED_TRACE(t.name);
      std::vector<std::string> lines;
      for (std::string_view rest = t.body;;) {
        size_t nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      ASSERT_GE(lines.size(), 4u);
      EXPECT_TRUE(lines[0].starts_with("# ") && lines[0].size() > 2);
      EXPECT_EQ(lines[1], "");
      EXPECT_EQ(lines[2], t.summary);
      EXPECT_EQ(t.summary.find('\n'), std::string::npos);
      // A rendered topic shows no template syntax and has a body beyond its summary.
      EXPECT_EQ(t.body.find("{{"), std::string::npos);
      EXPECT_FALSE(
          base::strings::TrimSpace(std::string_view(t.body).substr(lines[0].size() + 2 + lines[2].size())).empty());
    }
  }
}

TEST(KBTest, IndexLinesNameEachTopicWithAnEmDash) {
  const TemplateSet& set = TemplateSet::Embedded();
  std::string user = set.KBIndex(Audience::kUserAgent);
  std::vector<std::string> lines;
  for (std::string_view rest = user;;) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_FALSE(user.ends_with("\n"));
  const KBTopic& tasks = set.Topics(Audience::kUserAgent).back();
  ASSERT_EQ(tasks.name, "tasks");
  EXPECT_EQ(lines.back(), "- `tasks` \u2014 " + tasks.summary);
  EXPECT_EQ(lines.front().rfind("- `chat` \u2014 ", 0), 0u);
  std::string all = set.KBIndex(Audience::kAssistant);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 15);
  EXPECT_TRUE(all.starts_with("- `agent-management` \u2014 "));
}

TEST(KBTest, OnlyMemoryOptimizationIsWordedByAudience) {
  const TemplateSet& set = TemplateSet::Embedded();
  for (const std::string& name : kUserTopics) {
    auto user = MUST(set.TopicByName(name, Audience::kUserAgent));
    auto assistant = MUST(set.TopicByName(name, Audience::kAssistant));
    ASSERT_TRUE(user && assistant);
    EXPECT_EQ(user->summary == assistant->summary, name != "memory-optimization") << name;
    if (name == "memory-optimization") {
      EXPECT_NE(user->body, assistant->body);
    }
  }
}

TEST(KBTest, GetTopicFindsNamesOnlyInTheAudience) {
  const TemplateSet& set = TemplateSet::Embedded();
  std::string user_names;
  for (const std::string& n : kUserTopics) user_names += (user_names.empty() ? "" : ", ") + n;
  struct Case {
    std::string name;
    Audience audience;
    std::string want;  // the served name, or the error text
    bool fails;
  };
  const Case cases[] = {
      {" tasks\t", Audience::kUserAgent, "tasks", false},
      {"profiles", Audience::kAssistant, "profiles", false},
      {"", Audience::kUserAgent, "name is required", true},
      {" \n ", Audience::kAssistant, "name is required", true},
      {"profiles", Audience::kUserAgent, "unknown topic \"profiles\"; available topics: " + user_names, true},
      {"Tasks", Audience::kUserAgent, "unknown topic \"Tasks\"; available topics: " + user_names, true},
      {"nope", Audience::kAssistant, "unknown topic \"nope\"; available topics: agent-management, chat", true},
      {"../agent_runtime", Audience::kAssistant, "unknown topic \"../agent_runtime\"", true},
      {"kb/chat", Audience::kAssistant, "unknown topic \"kb/chat\"", true},
      {"/chat", Audience::kAssistant, "unknown topic \"/chat\"", true},
      {"chat/", Audience::kAssistant, "unknown topic \"chat/\"", true},
      {"..", Audience::kAssistant, "unknown topic \"..\"", true},
      {std::string("chat\0x", 6), Audience::kAssistant, "unknown topic \"chat\\x00x\"", true},
      {"chat.md", Audience::kAssistant, "unknown topic \"chat.md\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<KBTopic> got = set.GetTopic(c.name, c.audience);
    if (c.fails) {
      EXPECT_THAT(got, base::testing::ErrorHasSubstr(c.want));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->name, c.want);
    EXPECT_TRUE(got->body.starts_with("# "));
    EXPECT_THAT(got->body, HasSubstr("\n\n" + got->summary + "\n"));
  }
}

// A set with faulty topics: each fault leaves that topic out of its audience's list and index
// with one log line, and fetching it answers the fault.
TEST(KBTest, FaultyTopicsAreLeftOutWithALogLine) {
  TemplateSet set({
      {"kb/chat.md", "# Chat\n\nTalking.\n\nBody.\n"},
      {"kb/files.md", "# Files\nno blank line\nsummary\n"},
      {"kb/tasks.md", "# Tasks\n\n   \nBody\n"},
      {"kb/skills.md", "# Skills\n\n{{if .Assistant}}\n"},
      {"kb/services.md", "# Services\n\n{{.Missing}}\n"},
      {"kb/profiles.md", "# Profiles\n\nOwnership.\n"},
      {"kb/memory-model.md", "# Memory\n\nNo body"},
      {"kb/nested/x.md", "# X\n\nY\n"},
      {"chat.md", "# Not a topic\n\nRoot file.\n"},
  });
  auto capture = std::make_shared<Capture>();
  auto previous = base::log::SetSink(capture);
  std::vector<std::string> user = Names(set.Topics(Audience::kUserAgent));
  std::vector<std::string> again = Names(set.Topics(Audience::kUserAgent));
  base::log::SetSink(previous);
  EXPECT_THAT(user, ElementsAre("chat", "memory-model"));
  EXPECT_EQ(again, user);
  EXPECT_EQ(set.KBIndex(Audience::kUserAgent), "- `chat` \u2014 Talking.\n- `memory-model` \u2014 No body");
  EXPECT_THAT(
      capture->lines,
      ElementsAre("prompts: omit kb topic \"files\" (assistant=false): prompts: kb/files.md: expected a title, "
                  "blank line, and summary\n",
                  HasSubstr("prompts: omit kb topic \"services\" (assistant=false): prompts: execute "
                            "kb/services.md: kb/services.md:3: {{.Missing}}: no entry for key \"Missing\""),
                  HasSubstr("prompts: omit kb topic \"skills\" (assistant=false): prompts: parse kb/skills.md: "),
                  "prompts: omit kb topic \"tasks\" (assistant=false): prompts: kb/tasks.md: summary is empty\n"));
  EXPECT_THAT(set.GetTopic("files", Audience::kUserAgent),
              ErrorText("prompts: kb/files.md: expected a title, blank line, and summary"));
  EXPECT_THAT(set.GetTopic("tasks", Audience::kUserAgent), ErrorText("prompts: kb/tasks.md: summary is empty"));
  EXPECT_THAT(Names(set.Topics(Audience::kAssistant)), ElementsAre("chat", "memory-model", "profiles"));
}

TEST(KBTest, FirstUseFromManyThreadsLoadsOnce) {
  TemplateSet set({{"kb/chat.md", "# Chat\n\nTalking.\n"}, {"kb/files.md", "# Files\nbad\n"}});
  auto capture = std::make_shared<Capture>();
  auto previous = base::log::SetSink(capture);
  std::vector<std::thread> threads;
  std::vector<std::string> indexes(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { indexes[i] = set.KBIndex(Audience::kUserAgent); });
  for (auto& t : threads) t.join();
  base::log::SetSink(previous);
  for (const std::string& index : indexes) EXPECT_EQ(index, "- `chat` \u2014 Talking.");
  EXPECT_EQ(capture->lines.size(), 1u);
}

TEST(KBTest, AnEmptyKnowledgeBaseGivesAnEmptyIndex) {
  TemplateSet set(std::map<std::string, std::string, std::less<>>{{"agent_runtime.md", "x"}});
  EXPECT_EQ(set.KBIndex(Audience::kAssistant), "");
  EXPECT_THAT(set.GetTopic("chat", Audience::kAssistant), ErrorText("unknown topic \"chat\"; available topics: "));
}

}  // namespace
}  // namespace domain::prompts
