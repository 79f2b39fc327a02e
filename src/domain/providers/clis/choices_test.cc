#include "domain/providers/public/clis/choices.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/providers/testing/fake_cli.h"
#include "platform/invokers/registry.h"

namespace domain::providers::clis {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using namespace domain::providers::testing;

const std::string kDigest(64, 'a');

std::string FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

TEST(ChoicesFileTest, ReadingFiles) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: reads
    Snapshot want;
  };
  std::string legacy_ok = R"({"format_version": 1, "completed": true, "decisions": {"claude": {"candidate_set": ")" +
                          kDigest + R"(", "selected_path": "/opt/claude"}, "codex": {"candidate_set": ")" + kDigest +
                          R"(", "omitted": true}}})";
  const Case cases[] = {
      {"format 2",
       R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":false,"selected_path":"/usr/bin/codex"},"claude":{"enabled":null}}})",
       "", Snapshot{true, {{"claude", {std::nullopt, ""}}, {"codex", {false, "/usr/bin/codex"}}}}},
      {"keys in any letter case", R"({"Format_Version":2,"COMPLETED":true})", "", Snapshot{true, {}}},
      {"legacy file is converted and never completed", legacy_ok, "",
       Snapshot{false, {{"claude", {std::nullopt, "/opt/claude"}}, {"codex", {std::nullopt, ""}}}}},
      {"legacy omitted in an unconfirmed file",
       R"({"format_version":1,"completed":false,"decisions":{"claude":{"candidate_set":")" + kDigest +
           R"(","omitted":true}}})",
       "invalid legacy CLI choice for claude",
       {}},
      {"legacy omitted with a path",
       R"({"format_version":1,"completed":true,"decisions":{"claude":{"candidate_set":")" + kDigest +
           R"(","omitted":true,"selected_path":"/x"}}})",
       "invalid legacy CLI choice for claude",
       {}},
      {"legacy candidate set of 63 digits",
       R"({"format_version":1,"completed":true,"decisions":{"pi":{"candidate_set":")" + std::string(63, 'f') +
           R"(","selected_path":"/x"}}})",
       "invalid legacy CLI choice for pi",
       {}},
      {"unknown key",
       R"({"format_version":2,"completed":true,"extra":1})",
       R"(read CLI choices: json: unknown field "extra")",
       {}},
      {"unknown key inside a choice",
       R"({"format_version":2,"choices":{"pi":{"enabled":true,"path":"/x"}}})",
       R"(read CLI choices: json: unknown field "path")",
       {}},
      {"two objects", R"({"format_version":2} {"format_version":2})", "read CLI choices: trailing data", {}},
      {"garbage after the object", "{\"format_version\":2}\n\nx", "read CLI choices: trailing data", {}},
      {"empty file", "", "read CLI choices: EOF", {}},
      {"not JSON", "nope", "read CLI choices: invalid character 'o' in literal null (expecting 'u')", {}},
      {"wrong type",
       R"({"format_version":2,"completed":"yes"})",
       "read CLI choices: json: cannot unmarshal string into value of type bool",
       {}},
      {"missing version", R"({"completed":true})", "CLI choices format 0 is not supported", {}},
      {"future version", R"({"format_version":3})", "CLI choices format 3 is not supported", {}},
      {"relative path",
       R"({"format_version":2,"choices":{"claude":{"enabled":true,"selected_path":"bin/claude"}}})",
       R"(invalid CLI choice for "claude")",
       {}},
      {"unclean path",
       R"({"format_version":2,"choices":{"claude":{"enabled":true,"selected_path":"/usr//bin/claude"}}})",
       R"(invalid CLI choice for "claude")",
       {}},
      {"empty CLI name", R"({"format_version":2,"choices":{"":{"enabled":true}}})", R"(invalid CLI choice for "")", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFileOrDie(dir.Join("provider-launch.json"), c.text);
    auto [store, err] = Choices::Open(dir.path());
    ASSERT_NE(store, nullptr);
    auto [snapshot, held] = store->Current();
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk()) << c.name;
      EXPECT_EQ(snapshot, c.want) << c.name;
    } else {
      EXPECT_THAT(err, ErrorText(c.error)) << c.name;
      EXPECT_THAT(held, ErrorText(c.error)) << c.name;
      EXPECT_FALSE(snapshot.completed) << c.name;
    }
  }
}

TEST(ChoicesFileTest, WritesTheFormatByteForByte) {
  TempDir dir;
  std::string state = dir.Join("state");
  auto [store, err] = Choices::Open(state);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(FileMode(state + "/provider-launch.json"), "missing");
  ASSERT_THAT(store->Commit(Snapshot{true, {{"pi", {std::nullopt, ""}}, {"codex", {true, "/opt/<codex>&/codex"}}}}),
              IsOk());
  EXPECT_EQ(ReadFileOrDie(state + "/provider-launch.json"),
            "{\n"
            "  \"format_version\": 2,\n"
            "  \"completed\": true,\n"
            "  \"choices\": {\n"
            "    \"codex\": {\n"
            "      \"enabled\": true,\n"
            "      \"selected_path\": \"/opt/\\u003ccodex\\u003e\\u0026/codex\"\n"
            "    },\n"
            "    \"pi\": {\n"
            "      \"enabled\": null\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(FileMode(state + "/provider-launch.json"), "0600");
  EXPECT_EQ(FileMode(state), "0755");

  // What was written reads back as it was.
  auto [again, again_err] = Choices::Open(state);
  EXPECT_THAT(again_err, IsOk());
  EXPECT_EQ(again->Current().value, store->Current().value);

  // A refused snapshot leaves file and store as they were.
  EXPECT_THAT(store->Commit(Snapshot{false, {{"claude", {true, "relative"}}}}),
              ErrorText("invalid CLI choice for \"claude\""));
  EXPECT_TRUE(store->Current().value.completed);
}

TEST(ChoicesFileTest, AnUnreadableFileIsLeftOnlyThroughReset) {
  TempDir dir;
  std::string file = dir.Join("provider-launch.json");
  WriteFileOrDie(file, "{\"format_version\": 2, \"surprise\": true}");
  auto [store, err] = Choices::Open(dir.path());
  const std::string read_error = "read CLI choices: json: unknown field \"surprise\"";
  ASSERT_THAT(err, ErrorText(read_error));
  EXPECT_THAT(store->Commit(Snapshot{true, {}}), ErrorText(read_error));
  EXPECT_EQ(ReadFileOrDie(file), "{\"format_version\": 2, \"surprise\": true}");

  ASSERT_THAT(store->Reset(), IsOk());
  EXPECT_EQ(ReadFileOrDie(file), "{\n  \"format_version\": 2,\n  \"completed\": false\n}");
  EXPECT_THAT(store->Current().error, IsOk());
  EXPECT_THAT(store->Commit(Snapshot{true, {}}), IsOk());
  EXPECT_TRUE(store->Current().value.completed);
}

TEST(ChoicesFileTest, WithoutAStateFolderNothingIsWritten) {
  auto [store, err] = Choices::Open("");
  EXPECT_THAT(err, IsOk());
  EXPECT_THAT(store->Commit(Snapshot{}), ErrorText("CLI choices: state directory is unavailable"));
  EXPECT_THAT(store->Reset(), ErrorText("CLI choices: state directory is unavailable"));
}

TEST(ChoicesFileTest, AFileWhereTheFolderShouldBe) {
  TempDir dir;
  std::string state = dir.Join("state");
  WriteFileOrDie(state, "a file where the folder should be");
  auto [store, err] = Choices::Open(state);
  EXPECT_THAT(err, ErrorText("read CLI choices: open " + state + "/provider-launch.json: not a directory"));
  EXPECT_THAT(store->Reset(), ErrorText("save CLI choices: mkdir " + state + ": not a directory"));
  EXPECT_THAT(store->Current().error,
              ErrorText("read CLI choices: open " + state + "/provider-launch.json: not a directory"));
}

class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = Choices::Open(dir_.path());
    ASSERT_THAT(err, IsOk());
    store_ = std::move(s);
  }
  void Register(const std::string& name) {
    registry_.Register(MakeFake<Installs, Versions>(bin_.CLI(name, {"second"})));
  }

  TempDir dir_;
  FakeBin bin_;
  platform::invokers::Registry registry_;
  std::unique_ptr<Choices> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ChangeTest, TurningOnChoosesTheOnlyInstallation) {
  std::string path = bin_.AddCLI("codex", "codex-cli 0.177.3");
  bin_.AddCLI("claude", "2.1.347 (Claude Code)");
  bin_.AddCLI("claude", "2.1.300 (Claude Code)", "second");
  Register("codex");
  Register("claude");

  ASSERT_THAT(store_->Change(ctx_, registry_, "codex", true, ""), IsOk());
  ASSERT_THAT(store_->Change(ctx_, registry_, "claude", true, ""), IsOk());
  Snapshot s = store_->Current().value;
  EXPECT_EQ(s.choices["codex"], (Choice{true, path}));
  EXPECT_EQ(s.choices["claude"], (Choice{true, ""})) << "two installations: none is chosen";

  // Turning off keeps the path; choosing a path keeps the on/off value.
  ASSERT_THAT(store_->Change(ctx_, registry_, "codex", false, ""), IsOk());
  EXPECT_EQ(store_->Current().value.choices["codex"], (Choice{false, path}));
  std::string second = bin_.dir() + "/second/claude";
  ASSERT_THAT(store_->Change(ctx_, registry_, "claude", std::nullopt, second), IsOk());
  EXPECT_EQ(store_->Current().value.choices["claude"], (Choice{true, second}));
  EXPECT_FALSE(store_->Current().value.completed);
}

TEST_F(ChangeTest, RefusesUnknownCLIsAndUnusableInstallations) {
  bin_.AddScript("claude", "exit 3\n");
  Register("claude");
  ASSERT_THAT(store_->Change(ctx_, registry_, "claude", false, ""), IsOk());
  std::string before = ReadFileOrDie(dir_.Join("provider-launch.json"));

  EXPECT_THAT(store_->Change(ctx_, registry_, "gemini", true, ""), ErrorText("unsupported CLI \"gemini\""));
  std::string path = bin_.dir() + "/claude";
  EXPECT_THAT(store_->Change(ctx_, registry_, "claude", true, path),
              ErrorText("installation \"" + path + "\" is not usable for claude"));
  EXPECT_THAT(store_->Change(ctx_, registry_, "claude", true, "/nowhere/claude"),
              ErrorText("installation \"/nowhere/claude\" is not usable for claude"));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("provider-launch.json")), before);

  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_THAT(store_->Change(ended, registry_, "claude", true, ""), ErrorText("context canceled"));
  EXPECT_EQ(ReadFileOrDie(dir_.Join("provider-launch.json")), before);
}

TEST_F(ChangeTest, ObservationsInspectEveryInstallation) {
  bin_.AddCLI("codex", "codex-cli 0.177.3");
  bin_.AddScript("codex", "exit 2\n", "second");
  bin_.AddCLI("claude", "Claude Code");
  bin_.AddCLI("pi", "1.6.0");
  Register("codex");
  Register("claude");
  registry_.Register(MakeFake<Installs>(bin_.CLI("pi")));  // no version inspection
  // Turning on without a path takes the single installation unchecked; observing shows why it
  // cannot run.
  ASSERT_THAT(store_->Change(ctx_, registry_, "pi", true, ""), IsOk());

  auto observed = store_->Observe(ctx_, registry_);
  ASSERT_THAT(observed, IsOk());
  ASSERT_EQ(observed->size(), 3u);
  const auto& codex = (*observed)[0];
  EXPECT_EQ(codex.name, "codex");
  ASSERT_EQ(codex.installations.size(), 2u);
  EXPECT_EQ(codex.installations[0].version, "0.177.3");
  EXPECT_EQ(codex.installations[0].problem, "");
  EXPECT_EQ(codex.installations[1].version, "");
  EXPECT_THAT(codex.installations[1].problem,
              ::testing::StartsWith("setup: " + bin_.dir() + "/second/codex --version: "));
  EXPECT_EQ((*observed)[1].installations.at(0).problem, "version output did not contain a parseable semver");
  EXPECT_EQ((*observed)[2].choice, (Choice{true, bin_.dir() + "/pi"}));
  EXPECT_EQ((*observed)[2].installations.at(0).problem, "pi does not support version inspection");
}

TEST(InspectProvidersTest, ProbesEveryProviderAndCountsModels) {
  FakeBin bin;
  auto cli = bin.CLI("pi");
  cli->providers = {{"openai-codex", "Sign in with ChatGPT"}, {"openrouter", "Paste a key"}, {"local", ""}};
  cli->provider_probe = [](const base::Context&, const std::string&, const std::string& p) -> base::Result<bool> {
    if (p == "local") return base::Error::New("probe failed");
    return p == "openrouter";
  };
  auto pi = MakeFake<ProviderProbes, Models>(cli);
  struct Case {
    std::string name;
    std::function<base::Result<std::vector<platform::invokers::ModelOffering>>(const base::Context&,
                                                                               const std::string&)>
        models;
    std::vector<int64_t> counts;
    std::string catalog_error;
  };
  const Case cases[] = {
      {"query fails",
       [](const base::Context&, const std::string&) -> base::Result<std::vector<platform::invokers::ModelOffering>> {
         return base::Error::New("pi: list models: exit status 1");
       },
       {0, 0, 0},
       "pi: list models: exit status 1"},
      {"offerings counted per provider",
       [](const base::Context&, const std::string&) -> base::Result<std::vector<platform::invokers::ModelOffering>> {
         return std::vector<platform::invokers::ModelOffering>{
             {"openrouter", "a", "A", 0, {}}, {"openrouter", "b", "B", 0, {}}, {"openai-codex", "c", "C", 0, {}}};
       },
       {1, 2, 0},
       ""},
  };
  for (const Case& c : cases) {
    cli->models = c.models;
    base::FakeClock clock;
    ProviderInspection got = InspectProviders(base::Context::Background(), "/opt/pi", *pi, pi.get(), clock);
    ASSERT_EQ(got.providers.size(), 3u) << c.name;
    EXPECT_EQ(got.catalog_error, c.catalog_error) << c.name;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got.providers[i].model_count, c.counts[i]) << c.name << " " << i;
    EXPECT_EQ(got.providers[0].provider, "openai-codex");
    EXPECT_EQ(got.providers[0].sign_in_hint, "Sign in with ChatGPT");
    EXPECT_FALSE(got.providers[0].ready);
    EXPECT_TRUE(got.providers[1].ready);
    EXPECT_EQ(got.providers[2].error, "probe failed");
    EXPECT_EQ(got.providers[2].checked_at, clock.NowUnixMilli());
  }
  // Without a querier the providers are still probed and no models are counted.
  ProviderInspection bare = InspectProviders(base::Context::Background(), "/opt/pi", *pi, nullptr);
  EXPECT_EQ(bare.providers.size(), 3u);
  EXPECT_TRUE(bare.models.empty());
}

}  // namespace
}  // namespace domain::providers::clis
