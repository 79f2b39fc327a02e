// The system prompt of a fresh session as the provider receives it, for a user Agent and for
// Halvor, and the identity sources behind it.

#include "domain/agents/public/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/agent_json.h"
#include "domain/agents/assistant.h"
#include "domain/agents/public/testing/test_support.h"
#include "platform/digest/digest.h"

namespace domain::agents {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using testing::ExpectGolden;
using testing::ProfileDir;

// UserAgentPrompt hashes this constant itself, so the text written to disk and the text behind the
// expected ref are the same bytes.
constexpr char kSoul[] = "# Scout\n\nI look things up.\n";
// The surplus newlines at the end matter: the expected ref hash is the digest of this exact text,
// so a source that trimmed the file before hashing it would fail UserAgentPrompt.
constexpr char kAgents[] = "# Working\n\nShort answers.\n\n\n";

// Gives each test its own profile folder with one user Agent, scout, read through the real loader.
// The environment members are initialised before the constructor body runs, so the zone and home
// are already fixed when scout is loaded.
class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    dir_.Put("scout", "SOUL.md", kSoul);
    dir_.Put("scout", "AGENTS.md", kAgents);
    dir_.Put("scout", "agent.json", R"({"name":"Scout","context":"business","role":"Research"})");
    // Two layers are unwrapped: the load's Result first, then the Agent held inside it.
    scout_ = LoadAgentJSONAt(dir_.root(), "scout").value().value();
  }
  // The prompt names the zone and, for Halvor, the home; both are fixed here.
  base::testing::ScopedEnv tz_{"TZ", "UTC"};
  // The Halvor paths in RuntimeDataFollowsThePlan are spelled out from this value, so the two must
  // change together.
  base::testing::ScopedEnv home_{"TARNWICK_HOME", "/home/user/.tarnwick"};
  ProfileDir dir_;
  Agent scout_;
};

// Takes the whole path for a user Agent: SourceFor chooses the source, and the composer reads it
// under the "balanced" plan. The text is held to a golden file and the refs to the files on disk.
TEST_F(IdentityTest, UserAgentPrompt) {
  base::Result<std::unique_ptr<IdentitySource>> source = SourceFor(&scout_);
  ASSERT_THAT(source, IsOk());
  base::Result<ComposedPrompt> prompt = ComposeSystemPromptFrom(&scout_, source->get(), preload::Plan("balanced"));
  ASSERT_THAT(prompt, IsOk());
  ExpectGolden("system_prompt_user.txt", prompt->text);
  std::string soul_path = dir_.AgentFile("scout", "SOUL.md");
  std::string agents_path = dir_.AgentFile("scout", "AGENTS.md");
  // ElementsAre fixes both order and count: SOUL.md before AGENTS.md, and no ref for MEMORY.md or
  // USER.md, which this profile lacks.
  EXPECT_THAT(prompt->refs, ::testing::ElementsAre(FileRef{soul_path, platform::digest::Sha256Hex(kSoul)},
                                                   FileRef{agents_path, platform::digest::Sha256Hex(kAgents)}));
}

TEST_F(IdentityTest, HalvorPrompt) {
  // Halvor is built in memory and has no folder in dir_, so the texts can only come from the
  // embedded source, as the "embedded:" paths below confirm.
  Agent halvor;
  halvor.id = "assistant";
  halvor.name = "Halvor";
  halvor.type = "assistant";
  halvor.role = "Built-in assistant";
  base::Result<std::unique_ptr<IdentitySource>> source = SourceFor(&halvor);
  ASSERT_THAT(source, IsOk());
  base::Result<ComposedPrompt> prompt = ComposeSystemPromptFrom(&halvor, source->get(), preload::Plan("none"));
  ASSERT_THAT(prompt, IsOk());
  ExpectGolden("system_prompt_assistant.txt", prompt->text);
  // A fatal check, because the lines after it index into refs.
  ASSERT_EQ(prompt->refs.size(), 2u);
  EXPECT_EQ(prompt->refs[0].path, "embedded:SOUL.md");
  EXPECT_EQ(prompt->refs[1].path, "embedded:AGENTS.md");
  EXPECT_EQ(prompt->refs[0].hash, platform::digest::Sha256Hex(prompts::AssistantSoulText().value()));
}

// The type written in agent.json does not decide who is the assistant. The loader turns the claim
// into "user", and from there the source, the refs and the runtime contract all follow the user
// path.
TEST_F(IdentityTest, FolderClaimingTheAssistantGetsTheUserPrompt) {
  dir_.Put("fake", "SOUL.md", "# Fake\n\nNot Halvor.\n");
  dir_.Put("fake", "AGENTS.md", kAgents);
  dir_.Put("fake", "agent.json", R"({"name":"Halvor","type":"assistant"})");
  Agent fake = LoadAgentJSONAt(dir_.root(), "fake").value().value();
  EXPECT_EQ(fake.type, "user");
  std::unique_ptr<IdentitySource> source = SourceFor(&fake).value();
  base::Result<ComposedPrompt> prompt = ComposeSystemPromptFrom(&fake, source.get(), preload::Plan("balanced"));
  ASSERT_THAT(prompt, IsOk());
  EXPECT_THAT(prompt->text, ::testing::HasSubstr("Not Halvor."));
  EXPECT_EQ(prompt->refs[0].path, dir_.AgentFile("fake", "SOUL.md"));
  // Renders the user contract separately, with the same Agent and plan as the prompt under test,
  // so that the two can be compared.
  std::string user_contract = prompts::AgentRuntimePrompt(prompts::Audience::kUserAgent,
                                                          RuntimePreludeData(fake, preload::Plan("balanced")).value())
                                  .value();
  // Only the first 200 bytes are looked for, so the check recognises the contract by its opening
  // and does not depend on what follows it in the prompt.
  EXPECT_THAT(prompt->text, ::testing::HasSubstr(user_contract.substr(0, 200)));
}

TEST_F(IdentityTest, BothIdentityTextsAreRequired) {
  const struct {
    const char* soul;  // nullptr: missing
    const char* agents;
    // The last row has both texts empty and expects SOUL.md in the message, which fixes the order
    // of the checks: soul first, then agents.
    const char* error;
  } cases[] = {
      {kSoul, "", "agents: required identity file missing or empty: AGENTS.md"},
      {kSoul, nullptr, "agents: required identity file missing or empty: AGENTS.md"},
      {nullptr, kAgents, "agents: required identity file missing or empty: SOUL.md"},
      {"", "", "agents: required identity file missing or empty: SOUL.md"},
  };
  for (const auto& c : cases) {
    // A fresh profile for each row, so a null entry means a file that does not exist and not one
    // left by the row before.
    ProfileDir dir;
    // Null writes no file and "" writes an empty one; both must end in the same error.
    if (c.soul) dir.Put("x", "SOUL.md", c.soul);
    if (c.agents) dir.Put("x", "AGENTS.md", c.agents);
    FilesystemSource source(dir.root().AgentDir("x").value());
    // The Agent passed is scout while the source points at folder x: the texts are taken from the
    // source, not looked up from the Agent.
    EXPECT_THAT(ComposeIdentitySectionsFrom(&scout_, &source), ErrorText(c.error));
  }
  FilesystemSource blanks(dir_.root().AgentDir("scout").value());
  // Two spaces and a newline would trim to nothing, yet they pass, so the required check must look
  // at the raw length and not at trimmed text.
  dir_.Put("scout", "AGENTS.md", "  \n");
  EXPECT_THAT(ComposeIdentitySectionsFrom(&scout_, &blanks), IsOk()) << "blanks are text";
  EXPECT_THAT(ComposeIdentitySectionsFrom(nullptr, &blanks), ErrorText("agents: nil Agent"));
  EXPECT_THAT(ComposeSystemPromptFrom(&scout_, nullptr, {}), ErrorText("agents: nil IdentitySource"));
  EXPECT_THAT(SourceFor(nullptr), ErrorText("agents: nil Agent"));
}

// At this level a missing file is no error. Read returns empty text with a default ref, and it is
// the composer that refuses when the file was a required one.
TEST_F(IdentityTest, SourcesReadMissingAsEmpty) {
  FilesystemSource files(dir_.root().AgentDir("scout").value());
  base::Result<IdentityText> missing = files.Read("USER.md");
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(missing->text, "");
  EXPECT_EQ(missing->ref, FileRef{});
  EmbeddedSource embedded(std::map<std::string, std::string, std::less<>>{{"SOUL.md", "s"}});
  EXPECT_EQ(embedded.Read("AGENTS.md")->ref, FileRef{});
  // The hash covers the embedded text alone, here the single letter "s", and the path gets the
  // "embedded:" prefix in place of a folder.
  EXPECT_EQ(embedded.Read("SOUL.md")->ref, (FileRef{"embedded:SOUL.md", platform::digest::Sha256Hex("s")}));
  // A folder in place of the file is a read error, not an empty text.
  std::filesystem::create_directories(dir_.AgentFile("scout", "MEMORY.md"));
  EXPECT_THAT(files.Read("MEMORY.md"),
              base::testing::ErrorHasSubstr("agents: read " + dir_.AgentFile("scout", "MEMORY.md")));
}

TEST_F(IdentityTest, RuntimeDataFollowsThePlan) {
  // With both budgets at zero and the memory file omitted, nothing is preloaded, and this is the
  // one combination in the test that sets preload_none.
  preload::PreloadPlan none{.conversation_budget = 0, .signals_budget = 0, .memory_md = preload::MemoryMDMode::kOmit};
  prompts::AgentRuntimeData data = RuntimePreludeData(scout_, none).value();
  EXPECT_TRUE(data.preload_none);
  EXPECT_TRUE(data.memory_omit);
  EXPECT_FALSE(data.has_signals || data.has_transcript_tail || data.memory_full);

  // Only the memory mode changes and both budgets stay at zero, yet preload_none turns false: a
  // capped memory file already counts as preloaded. The cap of 4000 is displayed as "4k".
  preload::PreloadPlan capped = none;
  capped.memory_md = preload::MemoryMDMode::kCapped;
  capped.memory_md_cap = 4000;
  data = RuntimePreludeData(scout_, capped).value();
  EXPECT_EQ(data.memory_cap_display, "4k");
  EXPECT_FALSE(data.preload_none);

  preload::PreloadPlan rich = preload::Plan("rich");
  data = RuntimePreludeData(scout_, rich).value();
  EXPECT_EQ(data.agent_id, "scout");
  EXPECT_EQ(data.agent_name, "Scout");
  EXPECT_TRUE(data.has_signals);
  EXPECT_TRUE(data.has_transcript_tail);
  // Compared with the plan's own budget instead of a literal, so retuning the "rich" level does
  // not break the test.
  EXPECT_EQ(data.transcript_tail_display, FormatTokenBudget(rich.conversation_budget));
  EXPECT_EQ(data.signals_dir, "signals");
  EXPECT_EQ(data.local_timezone, "UTC");
  // The joined string is empty only if all four fields are, so one comparison shows that a user
  // Agent gets none of the assistant's paths.
  EXPECT_EQ(data.assistant_memory_path + data.assistant_user_path + data.assistant_output_dir + data.tarnwick_home, "");

  // Same record and plan as before with only id and type changed, so the differences below come
  // from being the assistant: no signals folder, and paths under the home instead of under dir_.
  Agent halvor = scout_;
  halvor.id = "assistant";
  halvor.type = "assistant";
  data = RuntimePreludeData(halvor, rich).value();
  EXPECT_EQ(data.signals_dir, "");
  EXPECT_EQ(data.assistant_memory_path, "/home/user/.tarnwick/agents/assistant/MEMORY.md");
  EXPECT_EQ(data.assistant_user_path, "/home/user/.tarnwick/agents/assistant/USER.md");
  EXPECT_EQ(data.assistant_output_dir, "/home/user/.tarnwick/output/assistant");
  EXPECT_EQ(data.tarnwick_home, "/home/user/.tarnwick");
}

// Thousands are cut, not rounded, so 1999 still gives "1k". Below 1000 the number stands as it is,
// and a negative budget reads as "0".
TEST(FormatTokenBudgetTest, Table) {
  const std::pair<int64_t, const char*> cases[] = {{999, "999"},   {1000, "1k"},     {1999, "1k"}, {1500, "1k"},
                                                   {32000, "32k"}, {128000, "128k"}, {0, "0"},     {-5, "0"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatTokenBudget(n), want) << n;
}

// A leading colon and the zoneinfo directory are stripped to leave the zone name. The last row is
// a POSIX rule without a zone name, where "<+03>-3" yields the abbreviation between the brackets.
TEST(LocalTimezoneLabelTest, NameThenAbbreviation) {
  const std::pair<const char*, const char*> cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"<+03>-3", "+03"},
  };
  for (const auto& [tz, want] : cases) {
    base::testing::ScopedEnv env("TZ", tz);
    EXPECT_EQ(LocalTimezoneLabel(), want) << tz;
  }
}

}  // namespace
}  // namespace domain::agents
