/*
 * Runs the update journal against real files in a temporary folder: back up, install, roll back,
 * with the tree turned into a path-to-text map before and after so that two states compare with
 * one equality. A table takes ordinary and refused writes through that cycle, and separate tests
 * cover an install that fails midway, the JSON form, streaming of a large file, and links or
 * cancellation met on the way. The order is fixed: the journal must be made while the Profile is
 * still in its old state, and the backup folder must outlive the last restore, since restores read
 * their file contents from it.
 */
#include "domain/profiles/update_journal.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::WriteFileOrDie;

using Tree = std::map<std::string, std::string>;

// Every entry under `dir` with its kind, mode and content or link target, links not followed.
Tree Snapshot(const std::string& dir) {
  // A missing folder and an empty one both give an empty map. The iterator does not descend into
  // linked folders by default, so a link to a folder shows up as one entry.
  Tree out;
  if (!fs::exists(dir)) return out;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();  // fs::relative would follow links
    struct stat st;
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0100640 becomes "640".
    std::string mode = fmt::format("{:o}", st.st_mode & 07777);
    // Links must be tested first: is_directory and is_regular_file follow a link, so a link to a
    // file would otherwise be recorded as that file.
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir " + mode;
    } else if (e.is_regular_file()) {
      out[rel] = "file " + mode + " " + ReadFileOrDie(e.path().string());
    } else {
      out[rel] = "special " + mode;
    }
  }
  return out;
}

// The path goes into the write and into its link entry, because BackUpEntries compares the whole
// link entry with what is on disk to decide whether the write can be dropped. It is copied first
// and moved only on its last use.
UpdateWrite LinkWrite(std::string path, std::string target) {
  UpdateWrite w;
  w.path = path;
  w.entry.kind = "link";
  w.entry.link = {std::move(path), std::move(target)};
  return w;
}

// An entry whose kind is left empty asks for nothing at the path: the install removes what is
// there and prunes emptied folders, and the write is dropped if the path is already empty.
UpdateWrite Removal(std::string path) { return UpdateWrite{.path = std::move(path)}; }

// <tmp>/profile and <tmp>/backup, beside <tmp>/outside holding a secret.
class UpdateJournalTest : public ::testing::Test {
 public:
  // The fixed umask makes the expected modes independent of the caller's environment: a folder
  // created with 0777 ends up as the "dir 755" the tables expect.
  void SetUp() override {
    ::umask(022);
    fs::create_directories(Profile());
    fs::create_directories(Backup());
    WriteFileOrDie(dir_.Join("outside/secret"), "secret");
  }
  std::string Profile() const { return dir_.Join("profile"); }
  std::string Backup() const { return dir_.Join("backup"); }
  std::string In(std::string_view p) const { return Profile() + "/" + std::string(p); }
  // The mode is set in a separate step because permissions given at creation are cut down by the
  // umask, while these are applied exactly.
  void File(std::string_view p, std::string_view content, fs::perms mode = fs::perms(0644)) {
    WriteFileOrDie(In(p), std::string(content));
    fs::permissions(In(p), mode);
  }

  base::testing::TempDir dir_;
};

// One row of the table. Fields a row leaves out are expectations too: no priors, created or backup
// means that each must come out empty. A row with a refusal ends after BackUpEntries, so its other
// expectations are not looked at.
struct JournalCase {
  std::string name;
  // Receives the fixture so that a row can build its files when its turn comes, after the folders
  // have been emptied.
  std::function<void(UpdateJournalTest&)> tree;
  std::vector<UpdateWrite> writes;
  std::string refusal;               // the error BackUpEntries gives, or "" when it succeeds
  std::vector<JournalEntry> priors;  // what the journal records
  std::vector<std::string> created;  // the folders the update makes
  Tree backup;                       // the backup folder after BackUpEntries
  // Only the paths listed here are checked; other entries in the tree may be anything.
  Tree installed;                    // entries that must hold after the install ("" for none)
};

TEST_F(UpdateJournalTest, InstallsWritesAndRollsBackToTheExactPriorTree) {
  // In the nested-folder row, "a" is the first missing folder for both a/b/c.txt and a/d.txt and
  // is listed once, while x exists and so gives "x/y". In the pruning row, a/b is removed once
  // empty, and the walk stops at "a" because that path has no slash; a/never-there is already
  // absent and gets no journal entry.
  const std::vector<JournalCase> cases = {
      {.name = "a replaced file keeps its mode in the journal and a private copy in the backup",
       .tree = [](UpdateJournalTest& t) { t.File("a/f.txt", "old", fs::perms(0640)); },
       .writes = {ContentWrite("a/f.txt", "new", 0755)},
       .priors = {{.path = "a/f.txt", .kind = "file", .mode = 0640}},
       .backup = {{"a", "dir 755"}, {"a/f.txt", "file 600 old"}},
       .installed = {{"a/f.txt", "file 755 new"}}},
      {.name = "new files in new nested folders record only the shallowest missing folder",
       .tree = [](UpdateJournalTest& t) { t.File("x/keep", "k"); },
       .writes = {ContentWrite("a/b/c.txt", "c", 0644), ContentWrite("a/d.txt", "d", 0600),
                  ContentWrite("x/y/z.txt", "z", 0644)},
       .priors = {{.path = "a/b/c.txt"}, {.path = "a/d.txt"}, {.path = "x/y/z.txt"}},
       .created = {"a", "x/y"},
       .installed = {{"a/b/c.txt", "file 644 c"}, {"a/d.txt", "file 600 d"}, {"x/y/z.txt", "file 644 z"}}},
      {.name = "removing the last file of a folder prunes it but never the top-level folder",
       .tree = [](UpdateJournalTest& t) { t.File("a/b/c.txt", "gone", fs::perms(0600)); },
       .writes = {Removal("a/b/c.txt"), Removal("a/never-there")},
       .priors = {{.path = "a/b/c.txt", .kind = "file", .mode = 0600}},
       .backup = {{"a", "dir 755"}, {"a/b", "dir 755"}, {"a/b/c.txt", "file 600 gone"}},
       .installed = {{"a", "dir 755"}, {"a/b", ""}}},
      {.name = "a link replaced by a file and a file by a link",
       .tree =
           [](UpdateJournalTest& t) {
             t.File("s/f.txt", "was a file");
             // Seen from profile/s, the two steps up lead to the real outside/secret, so code that
             // followed this link would read or overwrite the file checked at the end of the test.
             fs::create_symlink("../../outside/secret", t.In("s/l"));
           },
       .writes = {ContentWrite("s/l", "now a file", 0644), LinkWrite("s/f.txt", "l")},
       .priors = {{.path = "s/l", .kind = "link", .target = "../../outside/secret"},
                  {.path = "s/f.txt", .kind = "file", .mode = 0644}},
       .backup = {{"s", "dir 755"}, {"s/f.txt", "file 600 was a file"}},
       .installed = {{"s/l", "file 644 now a file"}, {"s/f.txt", "link l"}}},
      {.name = "a path that already holds the wanted file or link is neither journaled nor installed",
       .tree =
           [](UpdateJournalTest& t) {
             t.File("same.txt", "same");
             // The link has the same target text as the wanted one, and the file above has the
             // same content and mode, so both writes are dropped along with the removal of an
             // absent path.
             fs::create_symlink("same.txt", t.In("same-link"));
           },
       .writes = {ContentWrite("same.txt", "same", 0644), LinkWrite("same-link", "same.txt"), Removal("absent")}},
      {.name = "a folder at the path is refused",
       .tree = [](UpdateJournalTest& t) { t.File("f/inner", "i"); },
       .writes = {ContentWrite("ok.txt", "ok", 0644), ContentWrite("f", "x", 0644)},
       .refusal = "profiles: cannot update \"f\": A folder in this Profile has the same name, so the published "
                  "version can't replace it."},
      {.name = "a FIFO at the path is refused",
       .tree = [](UpdateJournalTest& t) { ASSERT_EQ(::mkfifo(t.In("pipe").c_str(), 0644), 0); },
       .writes = {Removal("pipe")},
       .refusal = "profiles: cannot update \"pipe\": A special file in this Profile has the same name, so the "
                  "published version can't replace it."},
      {.name = "a path below a file is refused",
       .tree = [](UpdateJournalTest& t) { t.File("plain", "p"); },
       .writes = {ContentWrite("plain/below.txt", "x", 0644)},
       .refusal = "profiles: cannot update \"plain/below.txt\": plain is not a folder in this Profile, so the "
                  "published version can't be placed inside it."},
  };
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so each starts from empty folders. The Roots are opened only
    // after this, on the recreated folders.
    fs::remove_all(Profile());
    fs::remove_all(Backup());
    fs::create_directories(Profile());
    fs::create_directories(Backup());
    c.tree(*this);
    // Taken after the row's files exist; a refusal, the backup and each rollback are all measured
    // against it.
    const Tree before = Snapshot(Profile());
    platform::rootedfs::Root profile = MUST(platform::rootedfs::Root::Open(Profile()));
    platform::rootedfs::Root backup = MUST(platform::rootedfs::Root::Open(Backup()));

    base::Result<BackedUpEntries> journal = BackUpEntries(profile, backup, c.writes);
    if (!c.refusal.empty()) {
      EXPECT_THAT(journal, ErrorText(c.refusal));
      EXPECT_EQ(Snapshot(Profile()), before);
      // The continue skips the closes at the end of the loop, so this branch closes both Roots
      // itself.
      EXPECT_THAT(profile.Close(), IsOk());
      EXPECT_THAT(backup.Close(), IsOk());
      continue;
    }
    ASSERT_THAT(journal, IsOk());
    std::vector<JournalEntry> priors;
    // A rollback takes only the prior states, in the order of the writes; it walks them backwards
    // itself.
    for (const JournaledWrite& jw : journal->writes) {
      priors.push_back(jw.prior);
      EXPECT_EQ(jw.write.path, jw.prior.path);
    }
    EXPECT_EQ(priors, c.priors);
    EXPECT_EQ(journal->created_directories, c.created);
    EXPECT_EQ(Snapshot(Backup()), c.backup);
    EXPECT_EQ(Snapshot(Profile()), before) << "backing up must not touch the Profile";

    // The install takes the folder's path and opens its own Root, so the two opened above stay
    // usable for the rollback.
    ASSERT_THAT(ApplyJournaledWrites(base::Context::Background(), Profile(), journal->writes), IsOk());
    Tree after = Snapshot(Profile());
    for (const auto& [path, want] : c.installed) {
      auto it = after.find(path);
      // An absent path reads as "", which is how the pruning row states that a/b must be gone.
      EXPECT_EQ(it == after.end() ? "" : it->second, want) << path;
    }
    if (journal->writes.empty()) {
      EXPECT_EQ(after, before);
    }

    // Rolling back twice is rolling back once, and either gives back the tree exactly.
    for (int round = 0; round < 2; ++round) {
      // The second round finds the old entries in place, removes them and copies them from the
      // backup again, so a restore must not use up the backup. The created folders are already
      // gone by then and are skipped.
      ASSERT_THAT(RestoreJournaledPaths(profile, backup, priors, journal->created_directories), IsOk());
      EXPECT_EQ(Snapshot(Profile()), before) << "round " << round;
    }
    EXPECT_THAT(profile.Close(), IsOk());
    EXPECT_THAT(backup.Close(), IsOk());
  }
  EXPECT_EQ(ReadFileOrDie(dir_.Join("outside/secret")), "secret");
}

TEST_F(UpdateJournalTest, AnInstallThatFailsPartWayIsRolledBackWhole) {
  // The old mode 0600 differs from the 0644 being installed, so the final comparison also fails if
  // only the content comes back.
  File("a/old.txt", "old", fs::perms(0600));
  File("keep.txt", "keep");
  const Tree before = Snapshot(Profile());
  platform::rootedfs::Root profile = MUST(platform::rootedfs::Root::Open(Profile()));
  platform::rootedfs::Root backup = MUST(platform::rootedfs::Root::Open(Backup()));
  base::Result<BackedUpEntries> journal =
      BackUpEntries(profile, backup,
                    {ContentWrite("a/old.txt", "new", 0644), ContentWrite("n/m/first.txt", "1", 0644),
                     ContentWrite("late.txt", "never", 0644)});
  ASSERT_THAT(journal, IsOk());
  // Something appears at the last path after the journal was made: its install cannot empty it.
  fs::create_directories(In("late.txt/inner"));
  // The journal recorded nothing at late.txt, so the install tries no removal there and fails on
  // creating the file. Only the start of the message is compared, as the rest comes from the layer
  // below.
  EXPECT_THAT(ApplyJournaledWrites(base::Context::Background(), Profile(), journal->writes),
              ::testing::Truly([](const base::Error& e) {
                return e.Message().starts_with("profiles: write updated \"late.txt\": ");
              }));
  // A failed install undoes nothing by itself: the two writes before the failing one are still in
  // place.
  EXPECT_EQ(ReadFileOrDie(In("a/old.txt")), "new");
  EXPECT_EQ(ReadFileOrDie(In("n/m/first.txt")), "1");

  // The folder in the way is not the update's: the rollback stops there rather than delete it,
  // and a later try, once it is gone, restores the whole tree.
  std::vector<JournalEntry> priors;
  for (const JournaledWrite& jw : journal->writes) priors.push_back(jw.prior);
  // The rollback starts with the last entry, late.txt, so it stops before touching the other two
  // paths or the created folder "n".
  EXPECT_THAT(RestoreJournaledPaths(profile, backup, priors, journal->created_directories),
              ErrorText("profiles: restore \"late.txt\" after the Profile update: A folder in this Profile has the "
                        "same name, so the published version can't replace it."));
  fs::remove_all(In("late.txt"));
  ASSERT_THAT(RestoreJournaledPaths(profile, backup, priors, journal->created_directories), IsOk());
  EXPECT_EQ(Snapshot(Profile()), before);
  EXPECT_THAT(profile.Close(), IsOk());
  EXPECT_THAT(backup.Close(), IsOk());
}

TEST_F(UpdateJournalTest, JournalEntriesLeaveEmptyFieldsOut) {
  EXPECT_EQ(base::json::Marshal(JournalEntry{.path = "a/new.txt"}).value(), R"({"path":"a/new.txt"})");
  // 420 is the decimal form of 0644 (6*64 + 4*8 + 4); the mode is stored as a plain number.
  EXPECT_EQ(base::json::Marshal(JournalEntry{.path = "f", .kind = "file", .mode = 420}).value(),
            R"({"path":"f","kind":"file","mode":420})");
  EXPECT_EQ(base::json::Marshal(JournalEntry{.path = "l", .kind = "link", .target = "../x"}).value(),
            R"({"path":"l","kind":"link","target":"../x"})");
}

TEST_F(UpdateJournalTest, LargeFilesAreBackedUpAndRestoredByStreaming) {
  std::string big(8 << 20, '\0');
  // 7919 leaves 15 when divided by 26, so the letters run a, p, e and so on through all 26. A 64
  // KiB piece is not a multiple of 26 bytes, so neighbouring pieces start on different letters and
  // a repeated or swapped neighbour would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  File("big.bin", big, fs::perms(0644));
  size_t largest_read = 0;
  size_t total = 0;
  // Here testing is the namespace declared beside the journal, which hides the GoogleTest one;
  // that is why the matchers are written with a leading "::".
  testing::SetBackupReadObserver([&](size_t n) {
    largest_read = std::max(largest_read, n);
    total += n;
  });
  platform::rootedfs::Root profile = MUST(platform::rootedfs::Root::Open(Profile()));
  platform::rootedfs::Root backup = MUST(platform::rootedfs::Root::Open(Backup()));
  base::Result<BackedUpEntries> journal = BackUpEntries(profile, backup, {ContentWrite("big.bin", "small", 0644)});
  // Cleared before the first assertion that can leave the test, because the observer holds
  // references to local variables.
  testing::SetBackupReadObserver(nullptr);
  ASSERT_THAT(journal, IsOk());
  EXPECT_EQ(total, big.size());
  // The limit of 1 MiB is looser than the 64 KiB buffer in use, which leaves room to change the
  // buffer size.
  EXPECT_LE(largest_read, size_t{1} << 20) << "the copy must go piece by piece, never whole";
  // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of text.
  EXPECT_TRUE(ReadFileOrDie(Backup() + "/big.bin") == big);

  ASSERT_THAT(ApplyJournaledWrites(base::Context::Background(), Profile(), journal->writes), IsOk());
  EXPECT_EQ(ReadFileOrDie(In("big.bin")), "small");
  ASSERT_THAT(RestoreJournalEntry(profile, backup, journal->writes[0].prior), IsOk());
  EXPECT_TRUE(ReadFileOrDie(In("big.bin")) == big);
  // The backup copy has mode 0600, so 0644 can only come from the journal entry.
  EXPECT_EQ(fs::status(In("big.bin")).permissions(), fs::perms(0644));
  EXPECT_THAT(profile.Close(), IsOk());
  EXPECT_THAT(backup.Close(), IsOk());
}

TEST_F(UpdateJournalTest, PlantedLinksAndCancellationChangeNothingOutside) {
  fs::create_directory_symlink(dir_.Join("outside"), In("planted"));
  File("d/keep.txt", "keep");
  const Tree outside = Snapshot(dir_.Join("outside"));
  platform::rootedfs::Root profile = MUST(platform::rootedfs::Root::Open(Profile()));
  platform::rootedfs::Root backup = MUST(platform::rootedfs::Root::Open(Backup()));

  // At planning time a link in a parent folder blocks the path.
  EXPECT_THAT(BackUpEntries(profile, backup, {ContentWrite("planted/secret", "stolen", 0644)}),
              ErrorText("profiles: cannot update \"planted/secret\": planted is not a folder in this Profile, so the "
                        "published version can't be placed inside it."));

  // A link swapped in after the journal was made stops the install and the restore at that path.
  base::Result<BackedUpEntries> journal =
      BackUpEntries(profile, backup, {ContentWrite("d/keep.txt", "new", 0644), ContentWrite("d/new.txt", "n", 0644)});
  ASSERT_THAT(journal, IsOk());
  // The real folder is moved aside and a link to the outside folder takes its name, so the
  // journaled paths now lead out of the Profile.
  fs::rename(In("d"), In("moved"));
  fs::create_directory_symlink(dir_.Join("outside"), In("d"));
  base::Error install = ApplyJournaledWrites(base::Context::Background(), Profile(), journal->writes);
  // The first write replaces a file, so the install fails while removing the old one, before it
  // creates anything.
  EXPECT_THAT(install, ::testing::Truly([](const base::Error& e) {
                return e.Message().starts_with("profiles: replace \"d/keep.txt\": rootedfs: inspect directory \"d\"");
              }));
  // The second entry recorded nothing at its path. Below a regular file such an entry counts as
  // restored, but "d" is a link, so the restore has to report an error.
  EXPECT_THAT(RestoreJournalEntry(profile, backup, journal->writes[1].prior),
              ErrorText("d is not a folder in this Profile, so the published version can't be placed inside it."));
  EXPECT_EQ(Snapshot(dir_.Join("outside")), outside);

  // A canceled install stops before its first change.
  fs::remove(In("d"));
  fs::rename(In("moved"), In("d"));
  const Tree before = Snapshot(Profile());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_THAT(ApplyJournaledWrites(ctx, Profile(), journal->writes), ErrorIs(&base::kErrCanceled));
  EXPECT_EQ(Snapshot(Profile()), before);

  // A created folder that is by now a file is left alone by the rollback.
  File("fresh", "a file where the update made a folder");
  // With no entries to restore, only the pass over created folders runs, and it skips a path that
  // no longer holds a folder.
  EXPECT_THAT(RestoreJournaledPaths(profile, backup, {}, {"fresh"}), IsOk());
  EXPECT_EQ(ReadFileOrDie(In("fresh")), "a file where the update made a folder");
  EXPECT_THAT(profile.Close(), IsOk());
  EXPECT_THAT(backup.Close(), IsOk());
}

}  // namespace
}  // namespace domain::profiles
