// Every runtime text rendered for the data cases the Agents part hands over, so that a fault
// in our own templates fails here and not in a user's Turn; and the exact forms of the system
// prompt, the identity block and the preamble sections.

#include "domain/prompts/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/prompts/task.h"

namespace domain::prompts {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

AgentRuntimeData UserAgent() {
  AgentRuntimeData d;
  d.agent_id = "writer";
  d.agent_name = "Wren";
  d.signals_dir = "signals";
  d.memory_full = true;
  d.has_signals = true;
  d.has_transcript_tail = true;
  d.transcript_tail_display = "6k";
  d.local_timezone = "Europe/Berlin (CET, +01:00)";
  return d;
}

AgentRuntimeData Assistant() {
  AgentRuntimeData d;
  d.agent_id = "assistant";
  d.agent_name = "Halvor";
  d.assistant_memory_path = "/home/u/.tarnwick/agents/assistant/MEMORY.md";
  d.assistant_output_dir = "/home/u/.tarnwick/output/assistant";
  d.assistant_user_path = "/home/u/.tarnwick/agents/assistant/USER.md";
  d.tarnwick_home = "/home/u/.tarnwick";
  d.memory_full = true;
  d.has_transcript_tail = true;
  d.transcript_tail_display = "4k";
  d.local_timezone = "UTC";
  return d;
}

// Where `needle` starts in `text`, or npos.
size_t At(const std::string& text, std::string_view needle) { return text.find(needle); }

void ExpectClean(const std::string& text) {
  EXPECT_THAT(text, Not(HasSubstr("{{")));
  EXPECT_THAT(text, Not(HasSubstr("}}")));
  EXPECT_THAT(text, Not(HasSubstr("\n\n\n"))) << "a doubled blank line shows a badly trimmed block";
}

TEST(RuntimeTest, ContractsFollowTheirConditions) {
  struct Case {
    std::string name;
    Audience audience;
    AgentRuntimeData data;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  auto with = [](AgentRuntimeData d, auto change) {
    change(d);
    return d;
  };
  const std::string kNoMemory = "### Working without Memory";
  const std::string kReuse = "Reuse what is already in your context.";
  const std::string kMemoryBullet = "MEMORY.md, your curated long-term memory.";
  const std::string kCap = "Only about its first 12k tokens load";
  const std::string kTail = "up to about 6k tokens";
  const std::string kSignals = "- Earlier Signals from before those messages, newest first.";
  const std::string kSignalRow = "| signals/YYYY-MM-DD.md |";
  const std::string kSignalsHere = "Your Signals are stored in signals/.";
  const std::string kDirectoryNote = "their Signal read tools return `signals_directory`";
  const std::string kChatDelivery = "ask whether the user wants the rest in a follow-up message or as an archive";
  const std::string kTaskDelivery = "identify the rest in your final response";
  const Case cases[] = {
      {"user Agent, MEMORY.md whole (balanced, rich, max)",
       Audience::kUserAgent,
       UserAgent(),
       {kReuse, kMemoryBullet, kTail, kSignals, kSignalRow, kSignalsHere, kChatDelivery, "You are Wren",
        "../../output/writer/", "Europe/Berlin (CET, +01:00)", "memory/, signals/ and legacy facts/"},
       {kNoMemory, "Only about its first", kDirectoryNote, kTaskDelivery}},
      {"user Agent, preload none",
       Audience::kUserAgent,
       with(UserAgent(),
            [](AgentRuntimeData& d) {
              d.preload_none = true;
              d.memory_omit = true;
              d.memory_full = false;
              d.has_signals = false;
              d.has_transcript_tail = false;
            }),
       {kNoMemory, "The Profile's shared USER.md and your own USER.md."},
       {kReuse, kMemoryBullet, "up to about", kSignals}},
      {"user Agent, MEMORY.md capped (minimal, light)",
       Audience::kUserAgent,
       with(UserAgent(),
            [](AgentRuntimeData& d) {
              d.memory_full = false;
              d.memory_cap_display = "12k";
            }),
       {kMemoryBullet, kCap},
       {}},
      {"user Agent, MEMORY.md omitted, no transcript tail",
       Audience::kUserAgent,
       with(UserAgent(),
            [](AgentRuntimeData& d) {
              d.memory_omit = true;
              d.memory_full = false;
              d.has_transcript_tail = false;
            }),
       {kReuse, kSignals},
       {kMemoryBullet, "up to about"}},
      {"assistant",
       Audience::kAssistant,
       Assistant(),
       {"You are Halvor", "The Turn Profile's shared USER.md is not among them", kDirectoryNote, "memory/ only",
        "at /home/u/.tarnwick/agents/assistant/MEMORY.md.", "up to about 4k tokens",
        "go to /home/u/.tarnwick/output/assistant:", "Paths under /home/u/.tarnwick describe", kChatDelivery,
        "\"Propose a new Skill for me to approve, following the Skill request workflow:\"",
        "\"Propose a new Task for me to approve, following the Task request workflow:\""},
       {"add_signal", "supersede_signal", kSignalRow, kSignalsHere, "signals/", kTaskDelivery, kCap}},
      {"assistant, MEMORY.md capped and no tail",
       Audience::kAssistant,
       with(Assistant(),
            [](AgentRuntimeData& d) {
              d.memory_full = false;
              d.memory_cap_display = "12k";
              d.has_transcript_tail = false;
            }),
       {kCap, "The Turn Profile's shared USER.md is not among them"},
       {"up to about"}},
      {"assistant, MEMORY.md omitted",
       Audience::kAssistant,
       with(Assistant(),
            [](AgentRuntimeData& d) {
              d.memory_omit = true;
              d.memory_full = false;
            }),
       {"Your global USER.md"},
       {"Your MEMORY.md, at"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = AgentRuntimePrompt(c.audience, c.data);
    ASSERT_THAT(got, IsOk());
    const std::string& text = *got;
    ExpectClean(text);
    for (const std::string& s : c.present) EXPECT_THAT(text, HasSubstr(s));
    for (const std::string& s : c.absent) EXPECT_THAT(text, Not(HasSubstr(s)));
    // The six shared blocks, in the same order in both contracts.
    size_t last = 0;
    for (std::string_view heading :
         {"## How Tarnwick works", "### Reading Signals", "### Inspecting Memory files", "### Working rules",
          "### Websites and web apps", "### Formatting and file handoff"}) {
      size_t at = At(text, heading);
      ASSERT_NE(at, std::string::npos) << heading;
      EXPECT_GT(at, last) << heading;
      last = at;
    }
    EXPECT_THAT(text, HasSubstr(TemplateSet::Embedded().KBIndex(c.audience)));
    EXPECT_THAT(text, HasSubstr(MUST(RuntimeEnvironment())));
    if (c.data.preload_none) {
      EXPECT_LT(At(text, kNoMemory), At(text, "### What loads automatically"));
    }
  }
  std::string user = MUST(AgentRuntimePrompt(Audience::kUserAgent, UserAgent()));
  std::string assistant = MUST(AgentRuntimePrompt(Audience::kAssistant, Assistant()));
  EXPECT_THAT(user, HasSubstr("- `tasks` \u2014 "));
  EXPECT_THAT(user, Not(HasSubstr("- `profiles` \u2014 ")));
  EXPECT_THAT(assistant, HasSubstr("- `profiles` \u2014 "));
}

TEST(RuntimeTest, TheContractNeedsItsSharedBlocks) {
  base::json::Value data = MUST(base::json::ToValue(UserAgent()));
  data.Set("KBIndex", base::json::Value("- `chat` \u2014 x"));
  data.Set("Environment", base::json::Value("env"));
  data.Set("TaskRun", base::json::Value(false));
  EXPECT_THAT(TemplateSet::Embedded().Render("agent_runtime", data),
              base::testing::ErrorHasSubstr("prompts: execute agent_runtime.md: agent_runtime.md:"));
  EXPECT_THAT(TemplateSet::Embedded().Render("agent_runtime", data),
              base::testing::ErrorHasSubstr("no named block \"runtime_concepts\""));
  EXPECT_THAT(TemplateSet::Embedded().Render("agent_runtime", data, {kRuntimeBlocks}), IsOk());
  // Data that lacks a field the contract uses fails; it never renders empty.
  base::json::Object kept;
  for (auto& m : data.as_object()) {
    if (m.key != "HasSignals") kept.push_back(m);
  }
  EXPECT_THAT(TemplateSet::Embedded().Render("agent_runtime", base::json::Value(kept), {kRuntimeBlocks}),
              base::testing::ErrorHasSubstr("no entry for key \"HasSignals\""));
}

TEST(RuntimeTest, TheTaskRuntimeAlwaysTakesTheTaskRunWording) {
  std::string text = MUST(TaskRuntimePrompt("writer", "Asia/Tokyo (JST, +09:00)"));
  ExpectClean(text);
  EXPECT_TRUE(text.starts_with("## How this task runtime works\n"));
  EXPECT_THAT(text, HasSubstr("for the Agent `writer`."));
  EXPECT_THAT(text, HasSubstr("\nTarnwick host local timezone: Asia/Tokyo (JST, +09:00)\n"));
  EXPECT_THAT(text, HasSubstr("identify the rest in your final response"));
  EXPECT_THAT(text, Not(HasSubstr("follow-up")));
  EXPECT_THAT(text, HasSubstr(MUST(RuntimeEnvironment())));
  size_t last = 0;
  for (std::string_view heading :
       {"### Runtime contract", "### Time handling", "### Formatting and file handoff", "### Safety floor"}) {
    size_t at = At(text, heading);
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  // The chat contract's blocks stay out of a task run.
  EXPECT_THAT(text, Not(HasSubstr("### Working rules")));
}

TEST(RuntimeTest, EnvironmentBlockIsTrimmedAndDescribesTheDesktop) {
  std::string env = MUST(RuntimeEnvironment());
  EXPECT_TRUE(env.starts_with("## Current environment\n"));
  EXPECT_FALSE(env.ends_with("\n") || env.ends_with(" "));
  EXPECT_THAT(env, HasSubstr("Application: Tarnwick Desktop"));
  EXPECT_THAT(env, HasSubstr("OS: linux"));
  EXPECT_THAT(env, HasSubstr("not in a container"));
}

// The title line and the section headings of each identity text, in order and nothing else:
// Agents and people find their way through these files by the headings.
TEST(RuntimeTest, IdentityTextsCarryExactlyTheirSections) {
  struct Case {
    std::string name;
    base::Result<std::string> (*text)();
    std::vector<std::string> headings;
  };
  const Case cases[] = {
      {"default SOUL.md", &DefaultSoulText, {"# SOUL.md", "## Who I Am", "## How I Operate", "## What I Don't Do"}},
      {"default AGENTS.md", &DefaultAgentInstructions, {"# AGENTS.md", "## Reply shape", "## Working together"}},
      {"Halvor's SOUL.md", &AssistantSoulText, {"# SOUL.md", "## Who I Am", "## How I Operate", "## What I Don't Do"}},
      {"Halvor's AGENTS.md", &AssistantInstructions, {"# AGENTS.md", "## What I Manage", "## Reply shape"}},
  };
  for (const Case& c : cases) {
    std::string text = MUST(c.text());
    std::vector<std::string> headings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("#")) headings.push_back(line);
    }
    EXPECT_THAT(headings, ::testing::ElementsAreArray(c.headings)) << c.name;
    EXPECT_TRUE(text.ends_with(".\n")) << c.name;
  }
  // What Halvor's sections hold besides their headings: who it is, that each session starts
  // fresh, and the knowledge-base routing.
  EXPECT_THAT(MUST(AssistantSoulText()), HasSubstr("I am Halvor"));
  EXPECT_THAT(MUST(AssistantSoulText()), HasSubstr("Each session starts fresh."));
  EXPECT_THAT(MUST(AssistantInstructions()), HasSubstr("knowledge-base routing"));
}

TEST(RuntimeTest, IdentityAndHelperTexts) {
  EXPECT_THAT(MUST(HelperSystemPrompt()), HasSubstr("<source-text>"));

  std::string business = MUST(AgentOnboardingGuide(AgentContext::kBusiness));
  std::string personal = MUST(AgentOnboardingGuide(AgentContext::kPersonal));
  EXPECT_TRUE(business.starts_with("[Agent onboarding kickoff: you are a newly created business agent."));
  EXPECT_TRUE(personal.starts_with("[Agent onboarding kickoff: you are a newly created personal agent."));
  EXPECT_TRUE(business.ends_with("]\n") && personal.ends_with("]\n"));
  for (std::string_view context : {"business"}) EXPECT_EQ(AgentContextOf(context), AgentContext::kBusiness);
  for (std::string_view context : {"personal", "", "Business", " business"}) {
    EXPECT_EQ(AgentContextOf(context), AgentContext::kPersonal) << context;
  }

  std::string guide = MUST(AssistantOnboardingGuide("/home/u/.tarnwick/USER.md"));
  EXPECT_THAT(guide, HasSubstr("no USER.md at /home/u/.tarnwick/USER.md"));
  EXPECT_THAT(guide, HasSubstr("`create_agent`"));
  EXPECT_THAT(guide, HasSubstr("`main`"));
  ExpectClean(guide);
}

TEST(RuntimeTest, EntityPromptListsTheSignalsInOrder) {
  std::string two = MUST(EntityPrompt({{"s-2", "Met Ana Ruiz."}, {"s-1", "Likes \"tea\" & <cake>."}}));
  EXPECT_TRUE(
      two.ends_with("## Signals\n\n<source-text source=\"signal\">\n[id:s-2] Met Ana Ruiz.\n"
                    "[id:s-1] Likes \"tea\" & <cake>.\n</source-text>\n"));
  std::string none = MUST(EntityPrompt({}));
  EXPECT_TRUE(none.ends_with("## Signals\n\n<source-text source=\"signal\">\n</source-text>\n"));
  EXPECT_THAT(none, HasSubstr("ONE JSON object"));
}

TEST(RuntimeTest, TokenCountsShowAsWholeThousands) {
  EXPECT_EQ(TokenCountDisplay(0), "0");
  EXPECT_EQ(TokenCountDisplay(999), "999");
  EXPECT_EQ(TokenCountDisplay(1000), "1k");
  EXPECT_EQ(TokenCountDisplay(12999), "12k");
}

TEST(RuntimeTest, SystemPromptAndIdentityBlockGolden) {
  std::string identity = AgentIdentity("writer", "Wren", "business", "Editor", "\nI am Wren.\n\n\n", "Be brief.\n");
  EXPECT_EQ(identity,
            "=== Agent identity (writer) ===\n\nName: Wren\nContext: business\nRole: Editor\n\n"
            "=== SOUL.md (writer) ===\n\n\nI am Wren.\n\n"
            "=== AGENTS.md (writer) ===\n\nBe brief.\n\n"
            "=== End of Agent identity ===");
  EXPECT_EQ(AgentIdentity("a", "", "", "", "s", "g"),
            "=== Agent identity (a) ===\n\nName: \n\n=== SOUL.md (a) ===\n\ns\n\n=== AGENTS.md (a) ===\n\ng\n\n"
            "=== End of Agent identity ===");
  EXPECT_EQ(AgentSystemPrompt("## Contract\n\n\n", "=== Agent identity (a) ==="),
            "=== Tarnwick runtime instructions ===\n\n## Contract\n\n=== Agent identity (a) ===");
}

TEST(RuntimeTest, PreambleSectionsGolden) {
  EXPECT_EQ(PreambleFile("USER.md", "abc\n\n\n"), "=== USER.md ===\n\nabc\n\n");
  EXPECT_EQ(EmptyPreambleFile("MEMORY.md"), "=== MEMORY.md ===\n\n(empty)\n\n");
  std::string tail = RecentTranscript("");
  EXPECT_TRUE(tail.starts_with("=== Recent transcript ===\n\nThis is your own recent conversation"));
  EXPECT_TRUE(tail.ends_with(".\n\n<conversation-history>\n\n</conversation-history>\n\n"));
  EXPECT_TRUE(RecentTranscript("u: hi\n\n").ends_with("<conversation-history>\nu: hi\n</conversation-history>\n\n"));
  std::string signals = EarlierSignals({});
  EXPECT_TRUE(
      signals.starts_with("=== Earlier signals (from before the recent transcript, newest first) ===\n\n"
                          "These observations may be incomplete or outdated."));
  EXPECT_TRUE(signals.ends_with(".\n\n<source-text source=\"signals\">\n</source-text>\n\n"));
  EXPECT_TRUE(
      EarlierSignals({"- [2025-01-02] a\n", "- [2025-01-01] b\n"})
          .ends_with("<source-text source=\"signals\">\n- [2025-01-02] a\n- [2025-01-01] b\n</source-text>\n\n"));
  EXPECT_EQ(MemoryMDContinues(1800, 5200),
            "[MEMORY.md continues: about 1800 of its 5200 tokens are shown here. Read the file for the rest.]");
}

TEST(RuntimeTest, EarlierSignalLineUsesTheHostDay) {
  // 2025-03-14T02:30:00Z is still the 13th in Los Angeles and already the 14th in Tokyo.
  const int64_t ms = 1741919400000;
  {
    base::testing::ScopedEnv tz("TZ", "America/Los_Angeles");
    EXPECT_EQ(EarlierSignalLine(ms, "Moved [a] house"), "- [2025-03-13] Moved [a] house\n");
  }
  {
    base::testing::ScopedEnv tz("TZ", "Asia/Tokyo");
    EXPECT_EQ(EarlierSignalLine(ms, "x"), "- [2025-03-14] x\n");
  }
  EXPECT_EQ(EarlierSignalLine(ms, "x", platform::localtime::Zone::UTC()), "- [2025-03-14] x\n");
}

}  // namespace
}  // namespace domain::prompts
