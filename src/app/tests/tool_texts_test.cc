// The catalog against what really registers: every tool of both caller kinds, through the
// tool host, with the host's own get_topic and the domains' providers. A domain whose tool
// adapter does not exist yet is registered through its stand-in (toolhost/testing), whose
// input records carry the domain's names and property paths; the test says which ones.
// Also: every text names only tools and knowledge-base topics its audience has.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <regex>
#include <set>

#include "base/no_destructor.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/mcp/adapter.h"
#include "domain/prompts/conversation.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/prompts/mcp/host_tools.h"
#include "domain/profiles/mcp/adapter.h"
#include "domain/prompts/runtime.h"
#include "domain/prompts/task.h"
#include "domain/tasks/mcp/adapter.h"
#include "domain/tasks/owner.h"
#include "domain/toolhost/host.h"
#include "domain/toolhost/policy.h"
#include "domain/toolhost/testing/stub_tools.h"

namespace domain::prompts::mcp {
namespace {

using base::testing::IsOk;
using Key = std::pair<std::string, std::string>;

// The catalog, noting which keys registrations look up.
class RecordingTexts final : public toolhost::ToolTexts {
 public:
  // Notes the pair before delegating, so a lookup counts as use even when the catalog has no entry
  // for it. The answer comes unchanged from the real catalog, so the host under test registers
  // with the real texts.
  const MCPToolText* MCPTool(std::string_view tool, std::string_view input) const override {
    std::lock_guard<std::mutex> lock(mu_);
    used_.emplace(std::string(tool), std::string(input));
    return Catalog().MCPTool(tool, input);
  }
  // Returns the pairs noted since the last call and leaves the set empty. That reset is what lets
  // one recorder serve both caller kinds without mixing their lookups.
  std::set<Key> TakeUsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(used_, {});
  }

 private:
  // Mutable because MCPTool is const in the interface and still has to lock and record.
  mutable std::mutex mu_;
  mutable std::set<Key> used_;
};

// The tool adapters that exist so far, in place of their stand-ins; a domain adds its own
// here when it lands.
toolhost::testing::RealProviders RealProviders() {
  // Registration needs a Tasks Owner, not a store behind it.
  static base::NoDestructor<tasks::Owner> tasks_owner(nullptr, nullptr, nullptr, nullptr, tasks::OwnerOptions{});
  static base::testing::TempDir home;  // removed at exit
  static base::NoDestructor<std::unique_ptr<profiles::Owner>> profiles_owner(
      MUST(profiles::Owner::Open(home.Join("home"), nullptr)));
  // The tasks entry uses the aliasing constructor of shared_ptr with an empty owner: the pointer
  // refers to the static Owner but has no control block, so dropping the last copy deletes
  // nothing.
  return {{"eventlog", eventlog::mcp::NewAdapter(nullptr)},
          {"tasks", std::make_shared<tasks::mcp::Adapter>(
                        std::shared_ptr<tasks::Owner>(std::shared_ptr<tasks::Owner>(), tasks_owner.get()), nullptr)},
          {"profiles", profiles::mcp::NewAdapter(profiles_owner->get(), nullptr, nullptr)}};
}

// What one caller kind got from the host: the names and full records of its tools, and the (tool,
// input) catalog keys looked up while they were registered. The tests read these values after the
// host itself is gone.
struct KindTools {
  std::set<std::string> names;
  std::set<Key> keys;
  std::vector<platform::mcp::Tool> tools;
};

// Registers the tools of both caller kinds once for the whole suite and keeps the result in
// kinds_. The tests only compare that snapshot with the catalog and the prompt texts, so they need
// no running host and can run in any order.
class ToolTextsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    toolhost::testing::RealProviders real = RealProviders();
    std::string stand_ins;
    for (const std::string& d : toolhost::testing::StandInDomains(real))
      stand_ins += (stand_ins.empty() ? "" : ", ") + d;
    RecordProperty("stand_in_domains", stand_ins);
    std::cout << "[ NOTE     ] input records of stand-ins, not of the domains, for: "
              << (stand_ins.empty() ? "none" : stand_ins) << "\n";
    // The host is given only the address of this recorder, so it has to outlive the host declared
    // below it.
    static RecordingTexts texts;
    toolhost::HostOptions o;
    o.texts = &texts;
    o.host_tools = NewHostTools();
    o.providers = toolhost::testing::StubDomainProviders(real);
    toolhost::Host host(std::move(o));
    ASSERT_THAT(host.Start(), IsOk());
    for (std::string kind : {"agent", "assistant"}) {
      toolhost::TurnContext t;
      t.profile_id = "default";
      t.agent_id = kind;
      t.stream = "in-app-default";
      t.kind = kind;
      // A fault in the tool tables throws here, naming the tool and the property.
      toolhost::Ticket ticket = MUST(host.RegisterTurn(t));
      // No HTTP connection is made: a request with just the path is enough for GetServer, which is
      // handed the turn's ticket token as the last path segment.
      platform::http::Request req;
      req.path = "/mcp/" + ticket.token;
      auto server = host.GetServer(req);
      KindTools& k = kinds_[kind];
      k.tools = server->Tools();
      for (const auto& tool : k.tools) k.names.insert(tool.name);
      // Taken after both RegisterTurn and GetServer, so a lookup made in either step is credited
      // to this kind, and before the next round, so the assistant's set does not inherit the
      // agent's keys.
      k.keys = texts.TakeUsed();
    }
    (void)host.Stop(base::Context::Background());
  }

  // The tools a text for these callers may name. A text shown to both kinds gets the intersection,
  // since each reader must have the tool: with {a, b} for one kind and {b, c} for the other, only
  // b is allowed.
  static std::set<std::string> ToolsOf(Callers c) {
    if (c == Callers::kUserAgents) return kinds_["agent"].names;
    if (c == Callers::kAssistant) return kinds_["assistant"].names;
    std::set<std::string> both;
    for (const std::string& n : kinds_["agent"].names) {
      if (kinds_["assistant"].names.contains(n)) both.insert(n);
    }
    return both;
  }

  // Tool names that `text` mentions but `allowed` lacks, and topic references outside the
  // audiences.
  static std::vector<std::string> Strangers(const std::string& text, const std::set<std::string>& allowed,
                                            std::initializer_list<Audience> audiences) {
    // Only words in the policy table count as tool names; ordinary words in the prose are ignored.
    // Built once, on the first call.
    static const std::set<std::string> all = [] {
      std::set<std::string> s;
      for (const toolhost::ToolPolicyRow& row : toolhost::ToolPolicyTable()) s.emplace(row.tool);
      return s;
    }();
    // Tools come first and topics after them, whatever their order in the text, and a repeated
    // mention is listed again. ElementsAre in the last test relies on this order.
    std::vector<std::string> out;
    // Takes the longest run of lowercase letters, digits and underscores, so a tool name inside a
    // longer identifier is not matched on its own: "create_agent_now" is one word and not
    // create_agent.
    static const std::regex word("[a-z][a-z0-9_]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
      std::string w = it->str();
      if (all.contains(w) && !allowed.contains(w)) out.push_back("tool " + w);
    }
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain raw string early.
    static const std::regex topic(R"re(get_topic\("([^"]*)"\))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), topic); it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1].str();
      // A topic has to exist for every audience given. One that is missing for both is reported
      // twice, once per audience.
      for (Audience a : audiences) {
        auto found = TemplateSet::Embedded().TopicByName(name, a);
        if (!found.ok() || !found->has_value()) out.push_back("topic " + name);
      }
    }
    return out;
  }

  // Filled by SetUpTestSuite under "agent" and "assistant". Reading with operator[] adds an empty
  // entry for any other key, so a misspelt kind shows up as empty sets and not as an error.
  static inline std::map<std::string, KindTools> kinds_;
};

// Checks both directions: a catalog entry is looked up by exactly the kinds it declares. The fixed
// totals also catch a tool or an entry that appears or disappears, which the loop alone would not
// notice; they have to be updated along with the tools.
TEST_F(ToolTextsTest, EveryKeyIsRegisteredByItsCallers) {
  EXPECT_EQ(kinds_["agent"].names.size(), 26u);
  EXPECT_EQ(kinds_["assistant"].names.size(), 57u);
  size_t entries = 0;
  for (const CatalogPart& part : Catalog().Parts()) {
    for (const CatalogEntry& e : part.entries) {
      ++entries;
      Key key{e.tool, e.input};
      bool agent = kinds_["agent"].keys.contains(key);
      bool assistant = kinds_["assistant"].keys.contains(key);
      // For an entry marked kUserAgents the agent must have looked it up and the assistant must
      // not; for kAssistant it is the reverse; any other value expects both.
      EXPECT_EQ(agent, e.callers != Callers::kAssistant) << e.tool << "/" << e.input;
      EXPECT_EQ(assistant, e.callers != Callers::kUserAgents) << e.tool << "/" << e.input;
    }
  }
  // Counts (tool, input) entries, not tools, so it need not equal either tool total.
  EXPECT_EQ(entries, 64u);
}

TEST_F(ToolTextsTest, ToolsCarryTheirCatalogTexts) {
  for (std::string kind : {"agent", "assistant"}) {
    const KindTools& k = kinds_[kind];
    for (const platform::mcp::Tool& tool : k.tools) {
      SCOPED_TRACE(kind + " " + tool.name);
      const MCPToolText* text = nullptr;
      // A served tool does not say which input record it was registered with, so the catalog key
      // is found through the lookups of this kind. Should one tool have several keys, the last in
      // set order wins.
      for (const Key& key : k.keys) {
        if (key.first == tool.name) text = Catalog().MCPTool(key.first, key.second);
      }
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(tool.description, text->description);
      // A copy, because the tool is const here and SchemaProperty yields a pointer to a mutable
      // value.
      base::json::Value schema = tool.input_schema;
      for (const auto& [path, words] : text->properties) {
        base::Result<base::json::Value*> prop = toolhost::SchemaProperty(schema, path);
        ASSERT_THAT(prop, IsOk()) << path;
        EXPECT_EQ((*prop)->Find("description")->as_string(), words) << path;
      }
    }
  }
}

TEST_F(ToolTextsTest, TextsNameOnlyWhatTheirAudienceHas) {
  for (const CatalogPart& part : Catalog().Parts()) {
    for (const CatalogEntry& e : part.entries) {
      std::set<std::string> allowed = ToolsOf(e.callers);
      std::initializer_list<Audience> audiences =
          e.callers == Callers::kUserAgents ? std::initializer_list<Audience>{Audience::kUserAgent}
          : e.callers == Callers::kAssistant
              ? std::initializer_list<Audience>{Audience::kAssistant}
              : std::initializer_list<Audience>{Audience::kUserAgent, Audience::kAssistant};
      // The newline keeps the last word of one text from joining the first word of the next, which
      // could hide a tool name or make one up.
      std::string all = e.text.description;
      for (const auto& [path, text] : e.text.properties) all += "\n" + text;
      EXPECT_THAT(Strangers(all, allowed, audiences), ::testing::IsEmpty()) << e.tool << "/" << e.input;
    }
  }

  // The Text records below hold pointers to these sets and to the empty one, so all three must
  // live until the last loop ends.
  const std::set<std::string> user = kinds_["agent"].names;
  const std::set<std::string> assistant = kinds_["assistant"].names;
  // The check itself finds what it looks for.
  EXPECT_THAT(Strangers("call `create_agent`, then get_topic(\"profiles\") and get_topic(\"tasks\")", user,
                        {Audience::kUserAgent}),
              ::testing::ElementsAre("tool create_agent", "topic profiles"));
  AgentRuntimeData data;
  data.agent_id = "main";
  data.signals_dir = "signals";
  data.has_signals = data.has_transcript_tail = true;
  struct Text {
    std::string name;
    std::string text;
    const std::set<std::string>* tools;
    Audience audience;
  };
  // For texts whose reader is allowed no tools: any name from the policy table is then reported,
  // while topic references are still checked against the audience.
  const std::set<std::string> none;
  std::vector<Text> texts = {
      {"agent_runtime", MUST(AgentRuntimePrompt(Audience::kUserAgent, data)), &user, Audience::kUserAgent},
      {"agent_runtime_assistant", MUST(AgentRuntimePrompt(Audience::kAssistant, data)), &assistant,
       Audience::kAssistant},
      {"task_runtime", MUST(TaskRuntimePrompt("main", "UTC")), &none, Audience::kUserAgent},
      {"default_soul", MUST(DefaultSoulText()), &user, Audience::kUserAgent},
      {"default_agents", MUST(DefaultAgentInstructions()), &user, Audience::kUserAgent},
      {"agent_onboarding_business", MUST(AgentOnboardingGuide(AgentContext::kBusiness)), &user, Audience::kUserAgent},
      {"agent_onboarding_personal", MUST(AgentOnboardingGuide(AgentContext::kPersonal)), &user, Audience::kUserAgent},
      {"assistant_soul", MUST(AssistantSoulText()), &assistant, Audience::kAssistant},
      {"assistant_agents", MUST(AssistantInstructions()), &assistant, Audience::kAssistant},
      {"assistant_onboarding", MUST(AssistantOnboardingGuide("/h/USER.md")), &assistant, Audience::kAssistant},
      {"helper_system", MUST(HelperSystemPrompt()), &none, Audience::kUserAgent},
      {"entity_user", MUST(EntityPrompt({{"a", "b"}})), &none, Audience::kUserAgent},
      {"sidecar:agents", *SidecarContext("sidecar:agents"), &assistant, Audience::kAssistant},
      {"sidecar:skills", *SidecarContext("sidecar:skills"), &assistant, Audience::kAssistant},
      {"profile kickoff", ProfileOnboardingKickoff("p", "P"), &assistant, Audience::kAssistant},
      {"profile context", ProfileContext("p", "P", "/p/USER.md"), &assistant, Audience::kAssistant},
  };
  // A topic offered to both audiences is added twice, each time with that audience's own body and
  // tool set.
  for (Audience a : {Audience::kUserAgent, Audience::kAssistant}) {
    for (const KBTopic& t : TemplateSet::Embedded().Topics(a)) {
      texts.push_back({"kb/" + t.name, t.body, a == Audience::kAssistant ? &assistant : &user, a});
    }
  }
  for (const Text& t : texts) {
    // The audience is part of the message because two knowledge-base entries can share a name.
    EXPECT_THAT(Strangers(t.text, *t.tools, {t.audience}), ::testing::IsEmpty())
        << t.name << (t.audience == Audience::kAssistant ? " (assistant)" : " (user Agent)");
  }
}

}  // namespace
}  // namespace domain::prompts::mcp
