#include "tools/layering/layering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace tools::layering {
namespace {

using base::testing::IsOk;

std::string Source(const std::string& rel) {
  const char* root = std::getenv("TW_TEST_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + rel;
}

Rules RealRules() {
  std::ifstream in(Source("src/LAYERING"));
  std::stringstream text;
  text << in.rdbuf();
  return MUST(ParseRules(text.str()));
}

std::vector<std::string> Lines(const std::vector<Violation>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.file + ":" + std::to_string(x.line) + ": " + x.message);
  return out;
}

// The project's own rules over a small tree holding one of each mistake (and a private header
// of platform/disk, statement.h, that may use sqlite3 because only its folder includes it).
// Domain alpha includes beta's public surface, which is allowed, and an internal header of
// beta, which is refused; beta's public surface may not include beta's internals either.
TEST(LayeringTest, FixtureBreaksEveryRuleOnce) {
  auto got = CheckTree(RealRules(), Source("tools/layering/testdata/src"));
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Lines(*got),
              ::testing::ElementsAre(
                  "app/main.cc:2: includes \"platform/disk/testing/fake_disk.h\", a test helper, outside a test",
                  // The list of what a domain may include grows with the shared domains; the
                  // fixture only pins the rule that was broken and the folder's own place in it.
                  ::testing::AllOf(::testing::StartsWith("domain/alpha/owner.cc:3: includes \"domain/beta/owner.h\"; "
                                                         "domain/* may include base, platform, domain/alpha, "),
                                   ::testing::EndsWith(" (src/LAYERING)")),
                  ::testing::AllOf(::testing::StartsWith("domain/beta/owner.h:2: includes \"app/composition.h\"; "
                                                         "domain/* may include base, platform, domain/beta, "),
                                   ::testing::EndsWith(" (src/LAYERING)")),
                  "domain/beta/public/interfaces.h:3: includes \"domain/beta/owner.h\"; domain/*/public may not "
                  "include domain/beta (src/LAYERING)",
                  "platform/disk/disk.h:3: includes <sqlite3.h> in a header; heavy library headers belong in .cc files",
                  "stray/x.h:0: no layering rule covers this folder; add one to src/LAYERING"));
}

TEST(LayeringTest, FoldersAddedLaterFollowTheLayersWithoutNewRules) {
  Rules rules = RealRules();
  struct Case {
    std::string file, include;
    bool ok;
  } cases[] = {
      {"platform/mcp/server.cc", "platform/http/server.h", true},
      {"platform/codex/adapter.h", "platform/invokers/contract.h", true},
      {"domain/agents/preload/plan.cc", "domain/agents/agent.h", true},
      {"domain/agents/preload/plan.cc", "domain/agents/public/agent.h", true},
      {"domain/memory/store.cc", "domain/agents/public/interfaces.h", true},
      {"domain/memory/store.cc", "domain/agents/interfaces.h", false},
      {"domain/memory/store.cc", "domain/toolhost/host.h", false},
      {"domain/toolhost/ui/binding.cc", "platform/webapp/runtime/bind.h", true},
      {"domain/settings/agent_defaults.cc", "domain/providers/public/catalog/catalog.h", true},
      {"domain/settings/agent_defaults.cc", "domain/providers/catalog/catalog.h", false},
      {"domain/memory/store.cc", "domain/providers/catalog/catalog.h", false},
      {"domain/agents/public/agent.h", "domain/agents/public/preload/levels.h", true},
      {"domain/agents/public/agent.h", "domain/memory/public/store.h", true},
      {"domain/agents/public/agent.h", "domain/integrity/integrity.h", true},
      {"domain/agents/public/agent.h", "domain/agents/owner.h", false},
      {"domain/agents/public/preload/levels.h", "domain/agents/preload/plan.h", false},
      {"platform/claude/claude.cc", "domain/eventlog/public/log.h", false},
      {"base/json.cc", "platform/httpmsg/message.h", false},
      {"app/composition.cc", "domain/memory/store.h", true},
      {"app/composition.cc", "domain/memory/public/store.h", true},
      {"migrations/activity/migrate.cc", "domain/eventlog/public/flow.h", true},
      {"migrations/activity/migrate.cc", "domain/eventlog/sanitize.h", false},
      // The event log's core and the tool host form no cycle: the tool host records through
      // eventlog/public, eventlog/mcp registers with the tool host, and neither way back is open.
      {"domain/toolhost/host.cc", "domain/eventlog/public/log.h", true},
      {"domain/toolhost/host.cc", "domain/eventlog/mcp/adapter.h", false},
      {"domain/eventlog/mcp/adapter.cc", "domain/toolhost/registrar.h", true},
      {"domain/eventlog/log.cc", "domain/toolhost/registrar.h", false},
      {"domain/agents/mcp/tools.cc", "domain/toolhost/wrap.h", true},
      {"domain/agents/agents.cc", "domain/toolhost/wrap.h", false},
      {"domain/agents/identity.cc", "domain/prompts/runtime.h", true},
      {"platform/pi/pi_test_support.h", "base/testing/temp_dir.h", true},
      {"platform/pi/adapter.cc", "base/testing/temp_dir.h", false},
  };
  for (const Case& c : cases) {
    auto v = CheckFile(rules, c.file, "#include \"" + c.include + "\"\n");
    EXPECT_EQ(v.empty(), c.ok) << c.file << " -> " << c.include << (v.empty() ? "" : ": " + v[0].message);
  }
}

TEST(LayeringTest, RulesNeedAFolderAndWhatItMayInclude) {
  EXPECT_THAT(ParseRules("base\n").error(),
              base::testing::ErrorText("layering rules line 1: a folder and what it may include"));
}

// A path ends where the text around it begins; a pattern or a placeholder names its folders.
TEST(MapTest, NamedPathsAreTheRepositoryPathsInTheText) {
  struct Case {
    std::string text;
    std::vector<std::pair<int, std::string>> paths;
  } cases[] = {
      {"The Owner (`src/domain/tasks/owner.cc`) runs it.", {{1, "src/domain/tasks/owner.cc"}}},
      {"ends a sentence: src/app/main.cc.\nthen docs/performance.md, and more",
       {{1, "src/app/main.cc"}, {2, "docs/performance.md"}}},
      {"src/app/toolhost.* and src/domain/{tasks,skills} and src/domain/<domain>/public",
       {{1, "src/app/"}, {1, "src/domain/"}, {1, "src/domain/"}}},
      // Not a path of the repository: a folder under another one, a URL, a bare word.
      {"home/.tarnwick/src/x, https://example.com/src/y, the src folder", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NamedPaths(c.text), c.paths) << c.text;
}

// Which file each backticked name is given beside, within its paragraph, item or table row.
TEST(MapTest, NamesStandBesideTheFileTheTextGivesThem) {
  struct Case {
    std::string text;
    std::vector<NamedName> names;
  } cases[] = {
      // Directly after, in parentheses, after "in" or a comma, and shared by names joined by "and".
      {"1. `Owner::Emit` (`src/a/owner.cc`) and `Sink` in `src/a/ui.cc`; `Hold`, `src/a/hold.h`.",
       {{1, "Owner::Emit", "src/a/owner.cc"}, {1, "Sink", "src/a/ui.cc"}, {1, "Hold", "src/a/hold.h"}}},
      {"Threads are `base::Thread` and `base::ThreadGroup`\n(`src/base/thread.h`).",
       {{1, "base::Thread", "src/base/thread.h"}, {1, "base::ThreadGroup", "src/base/thread.h"}}},
      // A name no path follows stays with the file last given beside a name of its step, not
      // with a path the step names in passing.
      {"3. `Owner::Send` (`src/a/owner.cc`) runs it: `SendOne` admits it (a journal,\n"
       "   `src/a/journal.cc`), and `RunMessage` runs it.",
       {{1, "Owner::Send", "src/a/owner.cc"}, {1, "SendOne", "src/a/owner.cc"}, {2, "RunMessage", "src/a/owner.cc"}}},
      // Else the step's last path before it, else its first after it; a call keeps its name.
      {"- The server (`src/a/http`) on its loop (`Dispatch::kInline`).\n"
       "- It is saved (`SaveLocked`), then posted (`src/a/notices.cc`).\n"
       "- `useEvent(\"chat:reply\", ...)` (`frontend/src/page.ts`)",
       {{1, "Dispatch::kInline", "src/a/http"},
        {2, "SaveLocked", "src/a/notices.cc"},
        {3, "useEvent", "frontend/src/page.ts"}}},
      // Paragraphs do not share paths; code blocks, flags, file names and placeholders are no names.
      {"`Lonely` here.\n\n`src/a/b.cc` and `--version`, `owner.cc`, `TW_<NAME>_PATH`.\n```\n`Code` `src/x`\n```\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(NamedNames(c.text), c.names) << c.text;
}

// The map names one path that exists and one that does not; of the domains one has its README
// and one not; of the platform folders a small one needs none and a large one lacks its own.
TEST(MapTest, MissingPathsAndReadmesAreReported) {
  base::testing::TempDir repo;
  base::testing::WriteFileOrDie(repo.Join("docs/architecture.md"),
                                "# Map\n\n1. `src/domain/alpha/owner.cc` queues it.\n"
                                "2. src/domain/alpha/gone.cc answers.\n");
  for (const char* f : {"src/domain/alpha/owner.cc", "src/domain/alpha/README.md", "src/domain/beta/owner.cc",
                        "src/platform/small/a.cc"}) {
    base::testing::WriteFileOrDie(repo.Join(f), "");
  }
  for (int i = 0; i <= kFewFiles; ++i)
    base::testing::WriteFileOrDie(repo.Join("src/platform/large/f" + std::to_string(i) + ".cc"), "");
  auto got = CheckMap(repo.path(), "docs/architecture.md");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(
      Lines(*got),
      ::testing::ElementsAre(
          "docs/architecture.md:4: names src/domain/alpha/gone.cc, which does not exist",
          "src/domain/beta:0: a domain folder without a README.md (its notes sit beside its code)",
          "src/platform/large:0: a platform folder of 6 files without a README.md (its notes sit beside its code)"));

  // A name the map gives beside a file that lost it (moved to a neighbour) is reported; the
  // namespace a map writes before a name is not looked for.
  base::testing::WriteFileOrDie(repo.Join("src/domain/alpha/owner.cc"), "void Owner::Accept() {}\n");
  base::testing::WriteFileOrDie(repo.Join("src/domain/alpha/runner.cc"), "void Owner::Queue() {}\n");
  base::testing::WriteFileOrDie(repo.Join("docs/architecture.md"),
                                "`alpha::Owner::Accept` and `Owner::Queue` (`src/domain/alpha/owner.cc`)\n");
  EXPECT_THAT(Lines(MUST(CheckMap(repo.path(), "docs/architecture.md"))),
              ::testing::Contains("docs/architecture.md:1: names `Owner::Queue` beside src/domain/alpha/owner.cc, "
                                  "which does not hold it"));

  // With the READMEs written and the paths mended, nothing is missing.
  base::testing::WriteFileOrDie(repo.Join("src/domain/beta/README.md"), "");
  base::testing::WriteFileOrDie(repo.Join("src/platform/large/README.md"), "");
  base::testing::WriteFileOrDie(repo.Join("docs/architecture.md"),
                                "`Owner::Accept` (`src/domain/alpha/owner.cc`) and `Queue` (`src/domain/alpha`)\n");
  EXPECT_THAT(Lines(MUST(CheckMap(repo.path(), "docs/architecture.md"))), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tools::layering
