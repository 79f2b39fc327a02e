#include "domain/profiles/package/sensitive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/digest/digest.h"

namespace domain::profiles::package {
namespace {

using ::testing::ElementsAre;

TEST(Sensitive, NamesExtensionsAndContent) {
  const std::string pem = "notes\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n";
  const std::string aws = "key = AKIAIOSFODNN7EXAMPLE\n";
  struct Case {
    std::string path;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {".env.local", "", "This environment file commonly contains credentials."},
      {"app/.ENV", "", "This environment file commonly contains credentials."},
      {"my.env", "", ""},
      {"env", "", ""},
      {"Credentials", "", "This filename commonly contains credentials."},
      {"config/SECRETS.JSON", "", "This filename commonly contains credentials."},
      {".netrc", "machine x", "This filename commonly contains credentials."},
      {"credentials.txt", "", ""},
      {"server.KEY", "", "This file type commonly contains private key material."},
      {"certs/id.p12", "", "This file type commonly contains private key material."},
      {"notes.txt", pem, "Contains a private key."},
      {"notes.txt", "-----BEGIN PRIVATE KEY-----", "Contains a private key."},
      {"notes.txt", "-----BEGIN PUBLIC KEY-----", ""},
      {"notes.txt", aws + pem, "Contains a private key."},  // the table's order, not the content's
      {"notes.txt", aws, "Contains an AWS access key ID."},
      {"notes.txt", "XAKIAIOSFODNN7EXAMPLE", ""},  // not a whole word
      {"notes.txt", "AKIAIOSFODNN7EXAMPLEX", ""},
      {"notes.txt", "token: ghp_" + std::string(36, 'a'), "Contains a GitHub access token."},
      {"notes.txt", "ghp_" + std::string(29, 'a'), ""},
      {"notes.txt", "github_pat_" + std::string(40, '_'), "Contains a GitHub access token."},
      {"notes.txt", "OPENAI_API_KEY=sk-" + std::string(31, '-') + "Q\xff", "Contains an API-key-shaped token."},
      {"notes.txt", "sk-" + std::string(40, '-') + "\xff", ""},  // ends in a hyphen: no word boundary
      {"notes.txt", "sk-" + std::string(31, 'x'), ""},
      {"notes.txt", "\xff\xfe binary sk-" + std::string(40, 'Z') + " \x00", "Contains an API-key-shaped token."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LikelySensitiveReason(c.path, c.content, 0644), c.want) << c.path << " " << c.content;

  // Content over 8 MiB is not scanned; names still count.
  std::string big(9 << 20, 'k');
  big.replace(100, aws.size(), aws);
  EXPECT_EQ(LikelySensitiveReason("log.txt", big, 0644), "");
  EXPECT_EQ(LikelySensitiveReason("big.pem", big, 0644), "This file type commonly contains private key material.");
}

TEST(Sensitive, SelectionIDsFollowPathAndContent) {
  std::string id = SensitiveSelectionID("a/.env", "X=1", 0644);
  EXPECT_EQ(id, platform::digest::Sha256Hex(std::string("a/.env\0X=1", 10)));
  EXPECT_EQ(SensitiveSelectionID("a/.env", "X=1", 0600), id);
  EXPECT_NE(SensitiveSelectionID("a/.env", "X=2", 0644), id);
  EXPECT_NE(SensitiveSelectionID("b/.env", "X=1", 0644), id);
}

TEST(Sensitive, FilterKeepsRequiredAndSelectedFiles) {
  const std::string token = "sk-" + std::string(40, 'a');
  std::vector<DefinitionFile> files = {
      {"agents/main/AGENTS.md", "use " + token, 0644},
      {".netrc", "machine example.com", 0600},
      {"notes/readme.md", "plain", 0644},
  };
  std::set<std::string> required = {"agents/main/AGENTS.md"};
  FilteredFiles first = FilterSensitiveFiles(files, required, {});
  // The required file stays in and blocks; the optional one is left out.
  EXPECT_TRUE(first.blocked);
  ASSERT_EQ(first.files.size(), 2u);
  EXPECT_EQ(first.files[0].path, "agents/main/AGENTS.md");
  EXPECT_EQ(first.files[1].path, "notes/readme.md");
  ASSERT_EQ(first.sensitive.size(), 2u);
  EXPECT_EQ(first.sensitive[0],
            (SensitivePackageEntry{"agents/main/AGENTS.md", "Contains an API-key-shaped token.",
                                   SensitiveSelectionID(files[0].path, files[0].content, 0644), false, true}));
  EXPECT_FALSE(first.sensitive[1].included);
  EXPECT_FALSE(first.sensitive[1].required);

  std::set<std::string> selected = {first.sensitive[0].selection_id, first.sensitive[1].selection_id};
  FilteredFiles second = FilterSensitiveFiles(files, required, selected);
  EXPECT_FALSE(second.blocked);
  ASSERT_EQ(second.files.size(), 3u);
  EXPECT_TRUE(second.sensitive[1].included);

  // An edit of a selected file asks again.
  files[1].content += "\nlogin me";
  FilteredFiles third = FilterSensitiveFiles(files, required, selected);
  EXPECT_FALSE(third.sensitive[1].included);
  EXPECT_EQ(third.files.size(), 2u);
}

TEST(Sensitive, RequiredFiles) {
  PackageSources sources;
  sources.presentation.image = "image-" + std::string(64, 'a') + ".png";
  sources.agents.agents = {AgentDefinition{"main", "Main", "personal", "", "", "", "", "", "avatar-x.png"}};
  sources.agents.groups = {GroupDefinition{"team", "Team"}};
  sources.skills.skills = {SkillDefinition{"tarvo-lint", "skills/lint"}};
  EXPECT_THAT(RequiredPackageFiles(sources),
              ElementsAre("agents/main/AGENTS.md", "agents/main/MEMORY.md", "agents/main/SOUL.md",
                          "agents/main/agent.json", "agents/main/avatar-x.png", "groups/order.json",
                          "groups/team/group.json", "image-" + std::string(64, 'a') + ".png", "skills/lint/SKILL.md"));
}

TEST(Sensitive, ReviewToken) {
  const std::string digest(64, 'd');
  std::vector<SkippedPackageEntry> skipped, blocking;
  std::vector<SensitivePackageEntry> sensitive;
  EXPECT_EQ(PackageReviewToken(digest, skipped, blocking, sensitive).value(), digest);

  skipped = {{"z", "r<1>"}, {"a", "r&2"}};
  sensitive = {{"s", "Contains a private key.", std::string(64, '1'), false, false}};
  std::string token = PackageReviewToken(digest, skipped, blocking, sensitive).value();
  EXPECT_EQ(skipped[0].path, "a");  // sorted in place
  EXPECT_EQ(token, platform::digest::Sha256Hex(
                       "{\"content_digest\":\"" + digest +
                       "\",\"skipped\":[{\"path\":\"a\",\"reason\":\"r\\u00262\"},{\"path\":\"z\",\"reason\":"
                       "\"r\\u003c1\\u003e\"}],\"blocking\":[],\"sensitive\":[{\"path\":\"s\",\"reason\":\"Contains a "
                       "private key.\",\"selectionId\":\"" +
                       std::string(64, '1') + "\",\"included\":false,\"required\":false}]}"));
  sensitive[0].included = true;
  EXPECT_NE(PackageReviewToken(digest, skipped, blocking, sensitive).value(), token);
}

}  // namespace
}  // namespace domain::profiles::package
