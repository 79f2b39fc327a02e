/*
 * Drives the upload protocol of an Owner against a real temporary folder, with free space, clock
 * and rename replaced where a test needs it. An upload runs from Begin, which admits a selection
 * and hands out item IDs, through Append at rising offsets, until the last byte moves the staging
 * file into "uploads" and Acknowledge drops the item; Cancel and a recovering Begin are the side
 * paths. Results are checked both in the returned values and in the names and bytes on disk.
 * Several Owners may be open on one home at once, so sharing an output root and cleaning up after
 * a dead Owner are covered too.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/inputsources/internal.h"
#include "domain/inputsources/owner.h"

namespace domain::inputsources {
namespace {

using base::testing::IsOk;
namespace fs = std::filesystem;

// Stands in for the disk's free space. It ignores the path and reports one and the same volume, so
// the reservations of different batches add up against a single figure.
class FakeProbe final : public VolumeProbe {
 public:
  base::Result<VolumeUsage> Inspect(const std::string&) const override { return VolumeUsage{"7:9", available}; }
  // 100 GB, far above the 5 GB reserve, so space is no reason for a refusal unless a test lowers
  // it. The figure does not fall as files are written: a test that counts on uploads in progress
  // sees the Owner's own reservations, not disk use.
  uint64_t available = 100000000000ULL;
};

// A file as the browser announces it: the identity slices cut from its content.
ManifestItem File(std::string client_id, std::string name, const std::string& content, int64_t mtime = 1000) {
  // The announced size is that of the content given here. A test that announces a bigger file than
  // it holds in memory must set the size and rebuild the slices itself, since slices are accepted
  // just for the ranges of the announced size.
  ManifestItem m{std::move(client_id), "file", std::move(name), static_cast<int64_t>(content.size()), mtime, {}};
  for (const IdentityRange& r : IdentityRanges(m.size))
    m.identity_slices.push_back(
        {r.offset, content.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length))});
  return m;
}

// Repeatable content in the letters 'a' to 'w' for the default seed: index 0 gives 'a', index 1
// gives 'h', index 251 gives (1757 + 1) % 23 = 10, so 'k'. The i / 251 term stretches the repeat
// from 23 to 5773 bytes. As 262144 is no multiple of that, two neighbouring chunks written in the
// wrong order would change the file.
std::string Pattern(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return s;
}

std::string CodeOf(const base::Error& err) {
  const Failure* f = base::As<Failure>(err);
  // An error without a Failure in it yields a text that equals no code, so the comparison fails
  // and prints the actual message instead of crashing on a null pointer.
  return f == nullptr ? "<no failure: " + err.Message() + ">" : f->code();
}

// Sorted, because directory iteration has no defined order. With the error code overload a missing
// directory gives an empty list like an empty one, so a test that must tell the two apart asks
// fs::exists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A home of its own for each test, with one Profile Owner already open on it. The member order
// matters: tmp_ comes first because the environment values are built from it, and owner_ last so
// that it is destroyed before the probe it points to and the folder it works in.
class UploadsTest : public ::testing::Test {
 protected:
  // Both variables point into the temporary folder before an Owner is opened, so an Owner that
  // takes its home from the environment, as the global one does, lands in the same tree as the
  // Profile's.
  UploadsTest() : home_env_("TARNWICK_HOME", tmp_.Join("home").c_str()), user_env_("HOME", tmp_.Join("user").c_str()) {
    fs::create_directories(tmp_.Join("home"));
    owner_ = Open();
  }
  // Opens a further Owner on the same home while owner_ may still be open. An empty `rename`
  // leaves the real call in place; a given one replaces it and reports 0 or an errno value as its
  // result, not -1.
  std::unique_ptr<Owner> Open(RenameNoReplace rename = {}) {
    return MUST(Owner::OpenProfileOwner(nullptr, {"default", tmp_.Join("home")},
                                        {.volume_probe = &probe_, .rename = std::move(rename)}));
  }
  std::string Uploads(const std::string& agent = "main") const {
    return tmp_.Join("home/output/" + agent + "/uploads");
  }
  // Caller, target and Agent are fixed, and the batch ID defaults to "b1". Two calls in one test
  // with the default ID are therefore a replay when the files are equal and an admission conflict
  // when they differ.
  BeginRequest Request(std::vector<ManifestItem> files, std::string batch = "b1") const {
    return BeginRequest{"browser:s1", std::move(batch), "composer", "main", "", std::move(files)};
  }
  // Admits one file and sends all of it; the ready item.
  UploadItem Upload(Owner& owner, const std::string& name, const std::string& content, const std::string& batch) {
    // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in
    // a function that returns an item.
    base::Result<Batch> b = owner.Begin(Request({File("c", name, content)}, batch));
    EXPECT_THAT(b, IsOk());
    UploadItem item = b->items[0];
    // For a zero-byte file the loop does not run, and the item from Begin, ready at once, is
    // returned. Otherwise substr shortens the last chunk: 300000 bytes go as 262144 at offset 0
    // and 37856 at offset 262144. The item returned is that of the last accepted chunk, which is
    // the one carrying the source.
    for (int64_t off = 0; off < item.declared_size; off += kMaxUploadChunkBytes) {
      std::string chunk = content.substr(static_cast<size_t>(off), kMaxUploadChunkBytes);
      base::Result<UploadItem> got = owner.Append({"browser:s1", item.item_id, off, chunk});
      EXPECT_THAT(got, IsOk());
      if (got.ok()) item = *got;
    }
    return item;
  }

  base::testing::TempDir tmp_;
  base::testing::ScopedEnv home_env_, user_env_;
  FakeProbe probe_;
  std::unique_ptr<Owner> owner_;
};

TEST(UploadRules, RangesFingerprintsSizesAndNames) {
  auto ranges = [](int64_t s) {
    std::vector<int64_t> out;
    // Packs a range into one number so that a failure prints readably. Lengths stay at or below
    // 65536, less than the factor 1000000, so offset and length cannot run into each other.
    for (const IdentityRange& r : IdentityRanges(s)) out.push_back(r.offset * 1000000 + r.length);
    return out;
  };
  // An empty file still has one range, of length zero, so its manifest must carry one empty slice.
  EXPECT_EQ(ranges(0), (std::vector<int64_t>{0}));
  EXPECT_EQ(ranges(65536), (std::vector<int64_t>{65536}));
  // One byte over a slice already needs a second range, which ends at the file's end: 65537 -
  // 65536 = 1 is its offset. The two ranges overlap, which is allowed.
  EXPECT_EQ(ranges(65537), (std::vector<int64_t>{65536, 1000000 + 65536}));
  // A large file is sampled at its start, middle and end. The last range begins at 1000000 - 65536
  // = 934464 and the middle one at half of that, 467232.
  EXPECT_EQ(ranges(1000000), (std::vector<int64_t>{65536, 467232000000LL + 65536, 934464000000LL + 65536}));

  std::string content = Pattern(1000000);
  ManifestItem m = File("c", "a.bin", content);
  base::Result<std::string> fp = FingerprintIdentity(m.size, m.identity_slices);
  ASSERT_THAT(fp, IsOk());
  // The prefix has 10 characters and the 32 bytes of a SHA-256 digest take 43 in unpadded Base64.
  EXPECT_EQ(fp->size(), 53u);
  EXPECT_TRUE(fp->starts_with("sha256-v1:"));
  // The right slices in the wrong order are refused: position in the list counts, not just
  // presence.
  std::swap(m.identity_slices[0], m.identity_slices[1]);
  EXPECT_EQ(FingerprintIdentity(m.size, m.identity_slices).error().Message(),
            "upload identity slices do not match the required file ranges");
  // A changed sampled byte changes the fingerprint; the size counts too.
  ManifestItem other = File("c", "a.bin", content);
  other.identity_slices[2].bytes[5] ^= 1;
  EXPECT_NE(*FingerprintIdentity(other.size, other.identity_slices), *fp);

  EXPECT_EQ(FormatGB(5000000000ULL), "5 GB");
  EXPECT_EQ(FormatGB(4300000000ULL), "4.3 GB");
  // One digit is kept and an exact half goes up. The pair pins this to the byte: 6549999999 is
  // still 6.5 and 6550000000 is 6.6. Formatting through a double with "%.1f" would print 6.5 for
  // the second, because the nearest double to 6.55 lies just below it.
  EXPECT_EQ(FormatGB(6549999999ULL), "6.5 GB");
  EXPECT_EQ(FormatGB(6550000000ULL), "6.6 GB");
  EXPECT_EQ(FormatGB(0), "0 GB");

  struct Name {
    std::string in;
    int index;
    std::string want;
  };
  // The number goes before the last dot, and a leading dot starts no extension. At the limit: 251
  // + 4 bytes with "-12" leaves 255 - 4 - 3 = 248 for the stem. With 248 letters and a two-byte
  // character, 254 bytes in all, "-1" is one byte too many, yet both bytes of the character go,
  // giving 254. In the last row the part after the dot is too long to be kept whole, so the end of
  // the name is cut and the number put there.
  for (const Name& n : std::vector<Name>{{"report.pdf", 0, "report.pdf"},
                                         {"Makefile", 1, "Makefile-1"},
                                         {".env", 1, ".env-1"},
                                         {"report.pdf", 2, "report-2.pdf"},
                                         {"archive.tar.gz", 1, "archive.tar-1.gz"},
                                         // At the file system's limit the stem gives way, never
                                         // inside a character.
                                         {std::string(251, 's') + ".pdf", 12, std::string(248, 's') + "-12.pdf"},
                                         {std::string(248, 's') + "\u00e9.pdf", 1, std::string(248, 's') + "-1.pdf"},
                                         {std::string(255, 'm'), 7, std::string(253, 'm') + "-7"},
                                         {"a." + std::string(253, 'e'), 1, "a." + std::string(251, 'e') + "-1"}})
    EXPECT_EQ(CollisionSafeName(n.in, n.index), n.want) << n.in;
}

// Every refusal of admission, each on a fresh Owner, with nothing written under "uploads".
TEST_F(UploadsTest, AdmissionRefusals) {
  // A request that would be admitted as it stands, so the change a case makes is the reason for
  // its refusal.
  ManifestItem ok = File("c1", "a.txt", "hello");
  struct Case {
    std::string label;
    std::function<void(BeginRequest&)> change;
    std::string code, message;
  };
  // Some rows also fix the order of the checks, so moving a check can break them. The two bad
  // sizes keep the slices of "hello", hence size is judged before slices. The recovery of two
  // files names an item that does not exist, hence the number of files is judged before the item
  // is looked up. An Agent ID is refused by its form alone here, since these Owners have no
  // registry.
  std::vector<Case> cases = {
      {"no agent", [](BeginRequest& r) { r.agent_id = ""; }, "invalid-agent", "choose an Agent before uploading"},
      {"bad agent", [](BeginRequest& r) { r.agent_id = "Main"; }, "invalid-agent", "choose an Agent before uploading"},
      {"blank owner", [](BeginRequest& r) { r.owner_id = " "; }, "invalid-request", "upload owner is required"},
      {"no batch", [](BeginRequest& r) { r.batch_id = "\t"; }, "invalid-request",
       "upload batch identifier is required"},
      {"no target", [](BeginRequest& r) { r.target_id = ""; }, "invalid-request", "upload target is required"},
      {"no files", [](BeginRequest& r) { r.files.clear(); }, "invalid-request", "choose at least one file to upload"},
      {"21 files",
       [&](BeginRequest& r) {
         r.files.clear();
         // Distinct client IDs, so that the one rule broken by number is the limit of 20.
         for (int i = 0; i < 21; ++i) r.files.push_back(File("c" + std::to_string(i), "f", "x"));
         r.files[0].kind = "folder";  // never examined: the count comes first
       },
       "too-many-items", "choose at most 20 files to upload"},
      {"no client id", [](BeginRequest& r) { r.files[0].client_id = ""; }, "invalid-request",
       "upload client identifier is required"},
      {"folder", [](BeginRequest& r) { r.files[0].kind = "folder"; }, "unsupported-item",
       "only regular files can be uploaded"},
      {"dot dot", [](BeginRequest& r) { r.files[0].name = ".."; }, "invalid-request", "upload file name is not safe"},
      {"slash", [](BeginRequest& r) { r.files[0].name = "a/b"; }, "invalid-request", "upload file name is not safe"},
      {"NUL", [](BeginRequest& r) { r.files[0].name = std::string("a\0b", 3); }, "invalid-request",
       "upload file name is not safe"},
      {"only spaces", [](BeginRequest& r) { r.files[0].name = "   "; }, "invalid-request",
       "upload file name is not safe"},
      {"only control characters", [](BeginRequest& r) { r.files[0].name = "\t\r\n\x7f"; }, "invalid-request",
       "upload file name is not safe"},
      {"only wide spaces", [](BeginRequest& r) { r.files[0].name = "\u3000\u00a0"; }, "invalid-request",
       "upload file name is not safe"},
      // Characters that change how a name reads without showing: a line break would split a log
      // or a listing, an override turns "report\u202Etxt.exe" into what reads as "reportexe.txt".
      {"line feed", [](BeginRequest& r) { r.files[0].name = "a\nb.txt"; }, "invalid-request",
       "upload file name is not safe"},
      {"carriage return", [](BeginRequest& r) { r.files[0].name = "a\rb.txt"; }, "invalid-request",
       "upload file name is not safe"},
      {"bidi override", [](BeginRequest& r) { r.files[0].name = "report\u202Etxt.exe"; }, "invalid-request",
       "upload file name is not safe"},
      {"bidi isolate", [](BeginRequest& r) { r.files[0].name = "a\u2067b.txt"; }, "invalid-request",
       "upload file name is not safe"},
      {"zero width", [](BeginRequest& r) { r.files[0].name = "re\u200Bport.txt"; }, "invalid-request",
       "upload file name is not safe"},
      {"composed and decomposed twins",
       [](BeginRequest& r) {
         // The names differ in their bytes: "e" followed by a combining accent against the single
         // accented letter. A plain string comparison would let both through, so the check has to
         // compare a normalized form.
         r.files.push_back(r.files[0]);
         r.files[0].name = "cafe\u0301.txt";
         r.files[1].name = "caf\u00e9.txt";
         // Without its own client ID the copy would also break the rule of unique identifiers, and
         // the case would no longer show which check refused it.
         r.files[1].client_id = r.files[0].client_id + "-twin";
       },
       "invalid-request", "two files in this upload have names that look the same"},
      // The file system holds 255 bytes per name: longer ones would fail only at the last chunk.
      {"256 bytes", [](BeginRequest& r) { r.files[0].name = std::string(252, 'n') + ".txt"; }, "invalid-request",
       "upload file name is longer than 255 bytes"},
      {"4000 bytes", [](BeginRequest& r) { r.files[0].name = std::string(4000, 'n'); }, "invalid-request",
       "upload file name is longer than 255 bytes"},
      {"negative size", [](BeginRequest& r) { r.files[0].size = -1; }, "invalid-request",
       "upload file size is invalid"},
      {"1 GiB + 1", [](BeginRequest& r) { r.files[0].size = kMaxUploadFileBytes + 1; }, "file-too-large",
       "upload file exceeds 1 GiB"},
      {"slice of wrong length", [](BeginRequest& r) { r.files[0].identity_slices[0].bytes += "!"; }, "invalid-request",
       "upload identity slices do not match the required file ranges"},
      {"repeated client id", [&](BeginRequest& r) { r.files.push_back(File("c1", "b.txt", "other")); },
       "invalid-request", "upload client identifiers must be unique"},
      {"recovery of two files",
       [&](BeginRequest& r) {
         r.recovery_item_id = "x";
         r.files.push_back(File("c2", "b.txt", "other"));
       },
       "invalid-request", "recovery requires exactly one reselected file"},
      {"recovery of an unknown item", [](BeginRequest& r) { r.recovery_item_id = "made-up"; }, "unknown-upload",
       "upload is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BeginRequest req = Request({ok});
    c.change(req);
    // A new Owner per case, so no batch admitted or remembered by an earlier case can turn the
    // request into a replay or a conflict.
    base::Result<Batch> got = Open()->Begin(req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Refusals come before the first folder is made, so the whole "uploads" path is still absent
  // after the table has run.
  EXPECT_FALSE(fs::exists(Uploads()));
}

TEST_F(UploadsTest, AgentsAreCheckedInTheRegistry) {
  // With a registry, an ID of valid form must also be known to it. The other tests pass a null
  // registry, where the form is enough: "helper" is admitted there without being registered.
  struct Agents final : AgentRegistry {
    base::Error Get(std::string_view id) const override {
      return id == "main" ? base::Error() : base::Error::New("agents: not found");
    }
  };
  std::unique_ptr<Owner> owner =
      MUST(Owner::NewProfileOwner(std::make_shared<Agents>(), {"p", tmp_.Join("home")}, {&probe_, {}}));
  BeginRequest req = Request({File("c", "a", "x")});
  req.agent_id = "ghost";
  // The caller sees the Owner's own wording with the ID, not the registry's "agents: not found".
  EXPECT_EQ(owner->Begin(req).error().Message(), "Agent \"ghost\" is not usable");
  // Inspect checks the Agent it is given as well. An empty Agent ID is no error there; it just
  // leaves uploads unavailable.
  EXPECT_EQ(CodeOf(owner->Inspect({"native", "ghost"}).error()), "invalid-agent");
  req.agent_id = "main";
  EXPECT_THAT(owner->Begin(req), IsOk());
}

TEST_F(UploadsTest, FreeSpaceKeepsFiveGigabytesFree) {
  struct Case {
    uint64_t available;
    int64_t size;      // of each of two files when above 1 GiB / 2
    std::string code;  // empty: admitted
    std::string message;
  };
  // The limits are tested to the byte. With 5000000000 free there is nothing above the reserve, so
  // the size is not even considered. With 5000000001 a file of 1 byte fits exactly and one of 2
  // bytes does not. In the last row two files of 1000000000 bytes need 2 GB, and 2 + 5 is more
  // than 6.5. The messages show rounded gigabytes, hence "0 GB" for 2 bytes.
  std::vector<Case> cases = {
      {5000000000ULL, 1, "uploads-unavailable", "uploads need more than 5 GB of free space; this disk has 5 GB free"},
      {5000000001ULL, 1, "", ""},
      {5000000001ULL, 2, "insufficient-space",
       "this selection needs 0 GB of free space plus 5 GB kept free; this disk has 5 GB free"},
      {6500000000ULL, 1000000000, "insufficient-space",
       "this selection needs 2 GB of free space plus 5 GB kept free; this disk has 6.5 GB free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    probe_.available = c.available;
    std::unique_ptr<Owner> owner = Open();
    base::Result<Snapshot> snap = owner->Inspect({"native", "main"});
    ASSERT_THAT(snap, IsOk());
    // Inspect compares free space with the reserve alone, as no selection exists yet. It can
    // therefore report uploads as available right before Begin refuses a selection that is too
    // big.
    EXPECT_EQ(snap->uploads_available, c.code != "uploads-unavailable");
    // At most one slice of content is built, so a file of 1000000000 bytes is announced without
    // being held in memory.
    ManifestItem m = File("c", "big.bin", std::string(static_cast<size_t>(std::min<int64_t>(c.size, 65536)), 'x'));
    m.size = c.size;
    // The slices made by File describe a file of 65536 bytes. Once the announced size is larger
    // they no longer match its ranges, and the request would be refused for that instead of for
    // space.
    if (c.size > 65536) m.identity_slices.clear();
    for (const IdentityRange& r : IdentityRanges(c.size))
      if (c.size > 65536) m.identity_slices.push_back({r.offset, std::string(static_cast<size_t>(r.length), 'x')});
    std::vector<ManifestItem> files = {m};
    if (c.size > 65536) {
      files.push_back(m);
      files[1].client_id = "d";
    }
    base::Result<Batch> got = owner->Begin(Request(files));
    if (c.code.empty()) {
      EXPECT_THAT(got, IsOk());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Uploads in progress on the same volume are reserved.
  probe_.available = 5000000010ULL;
  std::unique_ptr<Owner> owner = Open();
  // Room above the reserve is 10 bytes. The first batch claims its declared 8 on admission, before
  // a byte is sent, so the second, whose 3 bytes would fit alone, fails at 8 + 3 = 11.
  ASSERT_THAT(owner->Begin(Request({File("c", "a", "12345678")}, "first")), IsOk());
  base::Result<Batch> second = owner->Begin(Request({File("c", "b", "123")}, "second"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(),
            "this selection and uploads in progress need 0 GB of free space plus 5 GB kept free; this disk has 5 GB "
            "free");
}

TEST_F(UploadsTest, AFileOfExactlyOneGibibyteIsAdmitted) {
  ManifestItem m{"c", "kind", "huge.bin", kMaxUploadFileBytes, 1, {}};
  m.kind = "file";
  // The limit itself is allowed. Just the sampled slices are built and no chunk is sent, so the
  // test neither holds nor writes a gigabyte.
  for (const IdentityRange& r : IdentityRanges(m.size))
    m.identity_slices.push_back({r.offset, std::string(static_cast<size_t>(r.length), 'z')});
  base::Result<Batch> got = owner_->Begin(Request({m}));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->items[0].declared_size, kMaxUploadFileBytes);
}

// One selection of three files (one over a chunk, one empty) from admission to acknowledgement,
// with the replay, the conflicting reuse of its batch ID and every chunk refusal on the way.
TEST_F(UploadsTest, TransferOfASelection) {
  // Two chunks are needed: 262144 bytes and then 37856.
  std::string big = Pattern(300000);
  base::Result<Batch> batch =
      owner_->Begin(Request({File("c1", "big.bin", big), File("c2", "small.txt", "hello"), File("c3", "empty", "")}));
  ASSERT_THAT(batch, IsOk());
  ASSERT_EQ(batch->items.size(), 3u);
  const UploadItem big_item = batch->items[0];
  EXPECT_EQ(big_item.item_id.size(), 24u);
  EXPECT_EQ(big_item.state, "incomplete");
  EXPECT_EQ(batch->items[2].state, "ready");  // zero bytes: ready at once
  // The empty file has no byte whose arrival could complete it, so Begin itself moves it into
  // place. The other two wait in staging under their own entries.
  EXPECT_EQ(Names(Uploads()), (std::vector<std::string>{".staging", "empty"}));
  EXPECT_EQ(Names(Uploads() + "/.staging").size(), 2u);
  // Mode 0700: unfinished files can be reached by the owning user alone.
  EXPECT_EQ(fs::status(Uploads() + "/.staging").permissions() & fs::perms::all, fs::perms::owner_all);

  // The replay returns the same items and makes nothing new; another selection conflicts.
  base::Result<Batch> replay =
      owner_->Begin(Request({File("c1", "big.bin", big), File("c2", "small.txt", "hello"), File("c3", "empty", "")}));
  ASSERT_THAT(replay, IsOk());
  EXPECT_EQ(replay->items[0].item_id, big_item.item_id);
  EXPECT_EQ(Names(Uploads() + "/.staging").size(), 2u);
  // The last letter of the second file differs while its name and size stay the same, so the
  // conflict is found through the identity slices. The next request repeats the files exactly and
  // changes the target, which is enough for a conflict too.
  BeginRequest conflict =
      Request({File("c1", "big.bin", big), File("c2", "small.txt", "hellO"), File("c3", "empty", "")});
  EXPECT_EQ(CodeOf(owner_->Begin(conflict).error()), "admission-conflict");
  conflict = Request({File("c1", "big.bin", big), File("c2", "small.txt", "hello"), File("c3", "empty", "")});
  conflict.target_id = "task-form";
  EXPECT_EQ(CodeOf(owner_->Begin(conflict).error()), "admission-conflict");
  // Another caller may use the same batch ID for its own selection.
  BeginRequest other = Request({File("c1", "x", "y")});
  // Batch IDs are kept per caller. This batch stays open to the end of the test and accounts for
  // the one staging file still counted after the cancellation further down.
  other.owner_id = "browser:s2";
  ASSERT_THAT(owner_->Begin(other), IsOk());

  struct Chunk {
    std::string label;
    AppendRequest req;
    std::string code, message;
  };
  std::string id = big_item.item_id;
  // None of these refusals moves the item: the first real chunk afterwards is still taken at
  // offset 0. Another caller's item gets the same answer as a made-up one, so the reply does not
  // reveal that it exists. The chunk of 262145 bytes would fit the declared 300000, so it is the
  // chunk limit that refuses it.
  std::vector<Chunk> chunks = {
      {"blank owner", {" ", id, 0, "x"}, "invalid-request", "upload owner is required"},
      {"no item", {"browser:s1", "", 0, "x"}, "invalid-request", "upload identifier is required"},
      {"made-up item", {"browser:s1", "nope", 0, "x"}, "unknown-upload", "upload is not available"},
      {"another caller's item", {"browser:s2", id, 0, "x"}, "unknown-upload", "upload is not available"},
      {"wrong offset", {"browser:s1", id, 5, "x"}, "offset-mismatch", "expected upload offset 0"},
      {"empty chunk", {"browser:s1", id, 0, ""}, "invalid-request", "upload chunk is empty"},
      {"262,145 bytes",
       {"browser:s1", id, 0, std::string(262145, 'x')},
       "chunk-too-large",
       "upload chunk exceeds 262144 bytes"},
  };
  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.label);
    base::Result<UploadItem> got = owner_->Append(c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), c.code);
    EXPECT_EQ(got.error().Message(), c.message);
  }
  base::Result<UploadItem> first = owner_->Append({"browser:s1", id, 0, big.substr(0, 262144)});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->acknowledged_offset, 262144);
  // 262144 + 37857 is 300001, one byte past the declared size. The chunk is refused whole, not cut
  // to fit, so the correct one is accepted at the same offset right after.
  base::Result<UploadItem> past = owner_->Append({"browser:s1", id, 262144, big.substr(262144) + "!"});
  EXPECT_EQ(CodeOf(past.error()), "size-exceeded");
  // An item can be acknowledged once it is ready, not while bytes are outstanding.
  EXPECT_EQ(CodeOf(owner_->Acknowledge({"browser:s1", id})), "invalid-request");
  base::Result<UploadItem> last = owner_->Append({"browser:s1", id, 262144, big.substr(262144)});
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(last->state, "ready");
  ASSERT_TRUE(last->source.has_value());
  // The source holds the resolved path, so the expected one is resolved as well; otherwise a
  // temporary folder reached through a link would make them differ.
  EXPECT_EQ(last->source->path, fs::canonical(Uploads() + "/big.bin").string());
  EXPECT_EQ(base::testing::ReadFileOrDie(Uploads() + "/big.bin"), big);
  EXPECT_EQ(CodeOf(owner_->Append({"browser:s1", id, 300000, "x"}).error()), "invalid-request");
  // A ready item can no longer be cancelled. The refusal leaves it listed, as the three items
  // found by Inspect below show, and it still has to be acknowledged.
  EXPECT_EQ(CodeOf(owner_->Cancel({"browser:s1", id})), "canceled");

  // Inspect lists the caller's batch only; cancel and acknowledge empty it.
  base::Result<Snapshot> snap = owner_->Inspect({"browser:s1", ""});
  ASSERT_THAT(snap, IsOk());
  EXPECT_EQ(snap->max_items, 20);
  // Without an Agent there is no output folder to judge, so uploads are reported unavailable with
  // no reason, while the limits and the caller's batches are filled in as usual.
  EXPECT_FALSE(snap->uploads_available);
  EXPECT_EQ(snap->uploads_unavailable_reason, "");
  ASSERT_EQ(snap->batches.size(), 1u);
  EXPECT_EQ(snap->batches[0].items.size(), 3u);
  ASSERT_THAT(owner_->Cancel({"browser:s1", batch->items[1].item_id}), IsOk());
  EXPECT_EQ(Names(Uploads() + "/.staging").size(), 1u);  // the other caller's file alone
  EXPECT_EQ(CodeOf(owner_->Cancel({"browser:s1", batch->items[1].item_id})), "unknown-upload");
  // Acknowledging an unknown item succeeds, unlike cancelling one, so a browser that repeats the
  // call after a lost reply gets no error.
  EXPECT_THAT(owner_->Acknowledge({"browser:s1", "made-up"}), IsOk());
  ASSERT_THAT(owner_->Acknowledge({"browser:s1", id}), IsOk());
  ASSERT_THAT(owner_->Acknowledge({"browser:s1", batch->items[2].item_id}), IsOk());
  // The batch disappears with its last item, whether that was cancelled or acknowledged.
  EXPECT_TRUE(owner_->Inspect({"browser:s1", ""})->batches.empty());
  EXPECT_EQ(owner_->Inspect({"browser:s2", ""})->batches.size(), 1u);
  EXPECT_TRUE(fs::exists(Uploads() + "/big.bin"));  // acknowledging keeps the file
  // The batch is gone, so its ID starts a new admission.
  EXPECT_THAT(owner_->Begin(Request({File("n", "new.txt", "n")})), IsOk());
}

TEST_F(UploadsTest, CompletionNeverReplacesAFile) {
  fs::create_directories(Uploads());
  base::testing::WriteFileOrDie(Uploads() + "/report.pdf", "old");
  // Three contents compete for one name. The file already there keeps it, and the uploads take the
  // next free numbers, 1 and then 2. The item goes on showing the browser's name; the stored name
  // is found in the source's path.
  UploadItem one = Upload(*owner_, "report.pdf", "first", "b1");
  UploadItem two = Upload(*owner_, "report.pdf", "second", "b2");
  EXPECT_EQ(one.name, "report.pdf");
  EXPECT_EQ(fs::path(one.source->path).filename(), "report-1.pdf");
  EXPECT_EQ(fs::path(two.source->path).filename(), "report-2.pdf");
  EXPECT_EQ(base::testing::ReadFileOrDie(Uploads() + "/report.pdf"), "old");
  EXPECT_EQ(base::testing::ReadFileOrDie(Uploads() + "/report-2.pdf"), "second");

  // A file system that refuses the no-replace flag gets the file through a hard link.
  std::unique_ptr<Owner> linking = Open([](int, const char*, int, const char*) { return EINVAL; });
  UploadItem three = Upload(*linking, "report.pdf", "third", "b3");
  ASSERT_EQ(three.state, "ready");
  EXPECT_EQ(base::testing::ReadFileOrDie(Uploads() + "/report-3.pdf"), "third");
  // A link count of 1 shows that the staging name was removed after linking. With 2, the finished
  // file would still share its data with an entry in staging.
  EXPECT_EQ(fs::hard_link_count(Uploads() + "/report-3.pdf"), 1u);
  EXPECT_TRUE(Names(Uploads() + "/.staging").empty());
}

// A completion that fails keeps every byte acknowledged; the reselected file completes it.
TEST_F(UploadsTest, RecoveryOfAFailedCompletion) {
  // Declared before the Owner because the replacement rename holds a reference to it. The first
  // completion fails with EIO and later ones reach the real renameat2, whose -1 is turned into the
  // errno value that the Owner expects.
  int fail = 1;
  std::unique_ptr<Owner> owner = Open([&fail](int fd, const char* from, int to_fd, const char* to) {
    if (fail-- > 0) return EIO;
    return ::renameat2(fd, from, to_fd, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  std::string content = Pattern(70000);
  ManifestItem m = File("c", "data.bin", content, 42);
  base::Result<Batch> b = owner->Begin(Request({m}));
  ASSERT_THAT(b, IsOk());
  std::string id = b->items[0].item_id;
  // 70000 bytes fit one chunk, so this call both stores the content and tries to complete it. The
  // error concerns the second step; the bytes stay in staging.
  base::Result<UploadItem> got = owner->Append({"browser:s1", id, 0, content});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), "filesystem-unavailable");
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("finalize upload: "));

  struct Reselect {
    std::string label;
    std::function<void(BeginRequest&)> change;
    std::string code;
  };
  // Name, modification time and sampled content must all equal those admitted. Another caller
  // learns nothing of a mismatch and is told that the upload is unknown.
  std::vector<Reselect> bad = {
      {"other name", [](BeginRequest& r) { r.files[0].name = "x.bin"; }, "identity-mismatch"},
      {"other time", [](BeginRequest& r) { r.files[0].last_modified_ms = 43; }, "identity-mismatch"},
      {"other content", [](BeginRequest& r) { r.files[0].identity_slices[1].bytes[0] ^= 1; }, "identity-mismatch"},
      {"other caller", [](BeginRequest& r) { r.owner_id = "native"; }, "unknown-upload"},
  };
  for (const Reselect& c : bad) {
    SCOPED_TRACE(c.label);
    BeginRequest req = Request({m}, "ignored");
    req.recovery_item_id = id;
    c.change(req);
    EXPECT_EQ(CodeOf(owner->Begin(req).error()), c.code);
  }
  BeginRequest req = Request({m}, "ignored");
  req.recovery_item_id = id;
  // Batch and target ID of a recovering request are not used: the result below carries "b1" and
  // "composer" from the first admission.
  req.target_id = "elsewhere";
  base::Result<Batch> recovered = owner->Begin(req);
  ASSERT_THAT(recovered, IsOk());
  EXPECT_EQ(recovered->batch_id, "b1");
  EXPECT_EQ(recovered->target_id, "composer");
  ASSERT_EQ(recovered->items.size(), 1u);
  // Ready without another Append, since no byte was missing: Begin repeats the completion that
  // failed.
  EXPECT_EQ(recovered->items[0].state, "ready");
  EXPECT_EQ(base::testing::ReadFileOrDie(Uploads() + "/data.bin"), content);
}

// A zero-byte file that cannot be completed fails the whole admission, and every staging file
// the request made goes with it.
int OpenDescriptors() {
  int n = 0;
  std::error_code ec;
  // Reads the process's own descriptor table, which Linux provides. The iterator's descriptor is
  // counted as well, but in both measurements, so it cancels out in a difference.
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A browser that begins selection after selection and never sends a byte: idle batches hold
// no descriptors, and past the caps per browser session and per Agent the next one is refused
// with a reason, while another Agent still takes uploads.
TEST_F(UploadsTest, AbandonedBatchesAreBounded) {
  std::string content = Pattern(100);
  int before = OpenDescriptors();
  int admitted = 0;
  std::map<std::string, int> refusals;
  for (int i = 0; i < 1000; ++i) {
    base::Result<Batch> b = owner_->Begin(Request({File("c", "f.txt", content)}, "b" + std::to_string(i)));
    if (b.ok()) {
      ++admitted;
    } else {
      ++refusals[CodeOf(b.error()) + ": " + b.error().Message()];
    }
  }
  // 32 of 1000 get in. The map then shows that the other 968 were refused for one and the same
  // reason, with no different error among them.
  EXPECT_EQ(admitted, kMaxOpenBatchesPerOwner);
  EXPECT_EQ(refusals, (std::map<std::string, int>{
                          {"too-many-items: too many uploads are open in this browser; finish or remove some first",
                           1000 - kMaxOpenBatchesPerOwner}}));
  // Other browser sessions fill the Agent's share.
  for (int i = admitted; i < kMaxOpenBatchesPerAgent; ++i) {
    BeginRequest r = Request({File("c", "f.txt", content)}, "b");
    r.owner_id = "browser:s" + std::to_string(i + 2);
    ASSERT_THAT(owner_->Begin(r), IsOk());
  }
  BeginRequest more = Request({File("c", "f.txt", content)}, "b");
  // This session has no batch open, so the refusal must come from the Agent's limit and not from
  // the session's.
  more.owner_id = "browser:another";
  base::Result<Batch> refused = owner_->Begin(more);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), "too-many-items");
  EXPECT_EQ(refused.error().Message(), "too many uploads are open for this Agent; finish or remove some first");
  BeginRequest other = more;
  other.agent_id = "helper";
  ASSERT_THAT(owner_->Begin(other), IsOk());
  // One pair of folders per Agent, whatever the number of batches.
  EXPECT_LE(OpenDescriptors(), before + 4);
  EXPECT_EQ(Names(Uploads() + "/.staging").size(), static_cast<size_t>(kMaxOpenBatchesPerAgent));
  // A replayed selection is never refused: it is the batch already open.
  EXPECT_THAT(owner_->Begin(Request({File("c", "f.txt", content)}, "b0")), IsOk());
}

// A batch left alone for 30 minutes goes with its unfinished files; one still in use stays,
// and a finished file that was never acknowledged stays the Agent's.
TEST_F(UploadsTest, IdleBatchesExpire) {
  // The Owner keeps a pointer to the clock, so the clock is declared first and outlives it.
  base::FakeClock clock;
  auto owner = MUST(
      Owner::OpenProfileOwner(nullptr, {"default", tmp_.Join("home")}, {.volume_probe = &probe_, .clock = &clock}));
  std::string content = Pattern(300);
  Batch abandoned = MUST(owner->Begin(Request({File("c", "abandoned.txt", content)}, "abandoned")));
  Batch busy = MUST(owner->Begin(Request({File("c", "busy.txt", content)}, "busy")));
  UploadItem ready = Upload(*owner, "ready.txt", "done", "ready");
  ASSERT_EQ(ready.state, kStateReady);
  ASSERT_THAT(owner->Append({"browser:s1", busy.items[0].item_id, 0, content.substr(0, 100)}), IsOk());
  // At minute 29 the busy batch is touched by a chunk. At minute 30 the other two have been idle
  // for exactly the limit, which is enough to drop them, while the busy one has been idle for one
  // minute.
  clock.Advance(std::chrono::minutes(29));
  ASSERT_THAT(owner->Append({"browser:s1", busy.items[0].item_id, 100, content.substr(100, 100)}), IsOk());
  clock.Advance(std::chrono::minutes(1));

  Snapshot snap = MUST(owner->Inspect({"browser:s1", ""}));
  ASSERT_EQ(snap.batches.size(), 1u);
  EXPECT_EQ(snap.batches[0].batch_id, "busy");
  base::Result<UploadItem> late = owner->Append({"browser:s1", abandoned.items[0].item_id, 0, content.substr(0, 1)});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(CodeOf(late.error()), "unknown-upload");
  EXPECT_EQ(Names(Uploads() + "/.staging"), std::vector<std::string>{busy.items[0].item_id + ".part"});
  // The batch of ready.txt expired too, but its file had already left staging, and expiry removes
  // unfinished files alone.
  EXPECT_EQ(Names(Uploads()), (std::vector<std::string>{".staging", "ready.txt"}));
  // The busy batch finishes as usual.
  base::Result<UploadItem> last = owner->Append({"browser:s1", busy.items[0].item_id, 200, content.substr(200)});
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(last->state, kStateReady);
}

TEST_F(UploadsTest, AFailedAdmissionRollsBack) {
  std::unique_ptr<Owner> owner = Open([](int, const char*, int, const char*) { return EIO; });
  // Order matters: a.txt is admitted first and has a staging file when the empty second file must
  // be completed at once and fails. An admission that undid just the failing file would leave the
  // first behind.
  base::Result<Batch> got = owner->Begin(Request({File("a", "a.txt", "hello"), File("b", "empty", "")}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(CodeOf(got.error()), "filesystem-unavailable");
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("finalize upload: "));
  EXPECT_TRUE(Names(Uploads() + "/.staging").empty());
  EXPECT_EQ(Names(Uploads()), (std::vector<std::string>{".staging"}));
  EXPECT_TRUE(owner->Inspect({"browser:s1", ""})->batches.empty());
  // The same batch ID is a new admission afterwards.
  EXPECT_THAT(owner_->Begin(Request({File("a", "a.txt", "hello")})), IsOk());
}

TEST_F(UploadsTest, AStagingFileChangedInASampledRangeIsRefused) {
  std::string content = Pattern(200000);
  base::Result<Batch> b = owner_->Begin(Request({File("c", "f.bin", content)}));
  ASSERT_THAT(b, IsOk());
  std::string id = b->items[0].item_id;
  // The middle range of 200000 bytes starts at (200000 - 65536) / 2 = 67232 and ends before
  // 132768. Sending 150000 bytes covers it, so the last chunk does not overwrite the byte changed
  // at 100000. The pattern holds letters alone, so "#" is sure to be a change.
  ASSERT_THAT(owner_->Append({"browser:s1", id, 0, content.substr(0, 150000)}), IsOk());
  // Someone else writes into the middle range of the staging file.
  int fd = ::open((Uploads() + "/.staging/" + id + ".part").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "#", 1, 100000), 1);
  ::close(fd);
  // With the last byte in, the sampled ranges are read back from the staging file and compared
  // with the admitted identity. Checking the chunks as they arrive would miss this change.
  base::Result<UploadItem> last = owner_->Append({"browser:s1", id, 150000, content.substr(150000)});
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(CodeOf(last.error()), "identity-mismatch");
  EXPECT_EQ(last.error().Message(), "uploaded file content does not match the admitted file");
  // The item has all its bytes but is not ready, hence "size-exceeded" where a ready item answers
  // "invalid-request". It takes no more data, and cancelling it removes the staging file.
  EXPECT_EQ(CodeOf(owner_->Append({"browser:s1", id, 200000, "x"}).error()), "size-exceeded");
  EXPECT_FALSE(fs::exists(Uploads() + "/f.bin"));
  ASSERT_THAT(owner_->Cancel({"browser:s1", id}), IsOk());
  EXPECT_TRUE(Names(Uploads() + "/.staging").empty());
}

// Links planted in the Agent's output folder refuse admission and change nothing outside.
TEST_F(UploadsTest, LinksInTheOutputFolderAreRefused) {
  std::string outside = tmp_.Join("outside");
  fs::create_directories(outside);
  base::testing::WriteFileOrDie(outside + "/keep.txt", "keep");
  ::chmod(outside.c_str(), 0755);
  struct Case {
    std::string label, link, message_start;
  };
  // One link at each level of the path. Checking the last folder alone would let the two upper
  // links lead the upload outside the output root.
  std::vector<Case> cases = {
      {"staging", "home/output/main/uploads/.staging", "create upload staging: "},
      {"uploads", "home/output/main/uploads", "create upload directory: "},
      {"output folder", "home/output/main", "create upload directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the link planted by the previous case and not what it points to: remove_all does not
    // follow symbolic links.
    fs::remove_all(tmp_.Join("home/output"));
    std::unique_ptr<Owner> owner = Open();  // the Agent plants its link after the clean-up
    fs::create_directories(fs::path(tmp_.Join(c.link)).parent_path());
    fs::create_directory_symlink(outside, tmp_.Join(c.link));
    base::Result<Batch> got = owner->Begin(Request({File("c", "a.txt", "abc")}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), "filesystem-unavailable");
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.message_start));
    EXPECT_EQ(Names(outside), (std::vector<std::string>{"keep.txt"}));
    // The outside folder must keep mode 0755. Setting the staging folder's private mode through
    // the link would have changed it to 0700 even though no file was written.
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
  }
}

// The clean-up of an output root, on a tree with every kind of leftover.
TEST_F(UploadsTest, CleanupRemovesOnlyOrphanedStaging) {
  // Under "a" staging is a real folder, under "b" a plain file and under "c" a link; in each case
  // the entry itself goes. "linked-agent" leads to a tree with a staging folder of its own, which
  // must survive because links are not entered. A stray file, an Agent without staging and a
  // second link must not stop the pass.
  std::string root = tmp_.Join("home/output");
  std::string outside = tmp_.Join("outside");
  fs::create_directories(outside + "/uploads/.staging");
  base::testing::WriteFileOrDie(outside + "/uploads/.staging/x.part", "x");
  base::testing::WriteFileOrDie(outside + "/target.txt", "t");
  base::testing::WriteFileOrDie(root + "/a/uploads/.staging/old.part", "o");
  base::testing::WriteFileOrDie(root + "/a/uploads/done.txt", "d");
  base::testing::WriteFileOrDie(root + "/b/uploads/.staging", "a file");
  fs::create_directories(root + "/c/uploads");
  fs::create_symlink(outside + "/target.txt", root + "/c/uploads/.staging");
  fs::create_directory_symlink(outside, root + "/linked-agent");
  base::testing::WriteFileOrDie(root + "/plain-file", "p");
  fs::create_directories(root + "/d/uploads");
  fs::create_directory_symlink(outside + "/uploads", root + "/e");

  ASSERT_THAT(internal::CleanupOrphanStagingAt(root), IsOk());
  EXPECT_EQ(Names(root + "/a/uploads"), (std::vector<std::string>{"done.txt"}));
  EXPECT_EQ(Names(root + "/b/uploads"), std::vector<std::string>{});
  EXPECT_EQ(Names(root + "/c/uploads"), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(outside + "/target.txt"));
  EXPECT_TRUE(fs::exists(outside + "/uploads/.staging/x.part"));

  // An output root that does not exist yet has nothing to clean and is no error. One that is a
  // link is refused as a whole, before anything behind it is touched.
  EXPECT_THAT(internal::CleanupOrphanStagingAt(tmp_.Join("missing")), IsOk());
  fs::create_directory_symlink(root, tmp_.Join("root-link"));
  EXPECT_EQ(internal::CleanupOrphanStagingAt(tmp_.Join("root-link")).Message(),
            "Output root \"" + tmp_.Join("root-link") + "\" is not a real directory");
  // A failed clean-up keeps the Owner for resolving, and refuses uploads.
  std::unique_ptr<Owner> broken =
      MUST(Owner::OpenProfileOwner(nullptr, {"p", tmp_.Join("linked-home")}, {&probe_, {}}));
  // The home does not exist at this point and the Owner starts without error. Opened again once
  // "output" is a link, it still comes into being but carries the clean-up error.
  EXPECT_THAT(broken->startup_error(), IsOk());
  fs::create_directories(tmp_.Join("linked-home"));
  fs::create_directory_symlink(root, tmp_.Join("linked-home/output"));
  broken = MUST(Owner::OpenProfileOwner(nullptr, {"p", tmp_.Join("linked-home")}, {&probe_, {}}));
  EXPECT_EQ(
      broken->Inspect({"native", ""}).error().Message(),
      "clean orphan upload staging: Output root \"" + tmp_.Join("linked-home/output") + "\" is not a real directory");
  EXPECT_EQ(CodeOf(broken->Begin(Request({File("c", "a", "b")})).error()), "filesystem-unavailable");
  // Resolving existing sources does not need staging, so it goes on working with the startup error
  // in place.
  EXPECT_THAT(broken->Resolve({root}), IsOk());
  EXPECT_EQ(Owner::NewProfileOwner(nullptr, {"p", "relative"}).error().Message(),
            "paths: Profile root must be an absolute path");
}

// The global Owner and the home-rooted default Profile's share <home>/output: reopening the
// Profile's Owner (a runtime rebuild) leaves the global Owner's upload whole, and the
// staging files of Owners that are gone are removed.
TEST_F(UploadsTest, OwnersSharingAnOutputRootKeepEachOthersUploads) {
  // Takes its home from the environment set by the fixture, which puts its uploads under the same
  // output root as owner_.
  std::unique_ptr<Owner> global = Owner::OpenOwner(nullptr, {&probe_, {}});
  ASSERT_THAT(global->startup_error(), IsOk());
  std::string content = Pattern(100000);
  base::Result<Batch> kept = global->Begin(Request({File("c", "kept.bin", content)}));
  ASSERT_THAT(kept, IsOk());
  std::string kept_id = kept->items[0].item_id;
  // Half of the file is sent, so its staging file belongs to an Owner still running when the other
  // one is reopened.
  ASSERT_THAT(global->Append({"browser:s1", kept_id, 0, content.substr(0, 50000)}), IsOk());
  base::Result<Batch> orphan = owner_->Begin(Request({File("c", "orphan.bin", content)}, "b2"));
  ASSERT_THAT(orphan, IsOk());
  EXPECT_EQ(Names(Uploads() + "/.staging").size(), 2u);

  owner_.reset();  // the Profile's runtime is rebuilt
  owner_ = Open();
  ASSERT_THAT(owner_->startup_error(), IsOk());
  // The orphan's entry is gone and the live Owner's remains. Clearing the whole staging folder on
  // opening would break the transfer that continues next at offset 50000.
  EXPECT_EQ(Names(Uploads() + "/.staging"), (std::vector<std::string>{kept_id + ".part"}));
  base::Result<UploadItem> done = global->Append({"browser:s1", kept_id, 50000, content.substr(50000)});
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(Uploads() + "/kept.bin"), content);

  // ForUpload finds the global Owner's item for its caller only.
  struct Profiles final : ProfileOwnerResolver {
    base::Result<std::shared_ptr<Owner>> ResolveInputSources(const std::string& id) override {
      if (id != "default") return base::Error::New("profiles: Profile not found");
      // The aliasing constructor with an empty shared_ptr gives a pointer that owns nothing. The
      // fixture's unique_ptr stays the sole owner, so releasing the result deletes nothing.
      return std::shared_ptr<Owner>(std::shared_ptr<Owner>(), owner);
    }
    Owner* owner = nullptr;
  } profiles;
  profiles.owner = owner_.get();
  ProfileOwners owners(&profiles, global.get());
  EXPECT_EQ(owners.ForUpload("default", "browser:s1", kept_id)->get(), global.get());
  // For a caller the global Owner does not know under this ID the choice falls back to the
  // Profile's Owner.
  EXPECT_EQ(owners.ForUpload("default", "browser:s2", kept_id)->get(), owner_.get());
  // The Agent "assistant" belongs to the global Owner even when a Profile is named, and so does an
  // empty Profile ID below.
  EXPECT_EQ(owners.ForAgent("default", "assistant")->get(), global.get());
  EXPECT_EQ(owners.ForAgent("default", "main")->get(), owner_.get());
  EXPECT_EQ(owners.ForProfile("")->get(), global.get());
  EXPECT_EQ(owners.ForProfile("gone").error().Message(), "profiles: Profile not found");
  ProfileOwners none(nullptr, nullptr);
  // With neither a resolver nor a global Owner the calls return an error, not a null Owner that
  // the caller would dereference.
  EXPECT_EQ(none.ForAgent("default", "assistant").error().Message(), "input sources: global owner not configured");
  EXPECT_EQ(none.ForProfile("default").error().Message(), "input sources: global owner not configured");
  EXPECT_EQ(global->ProfileID(), "");
  EXPECT_EQ(owner_->ProfileID(), "default");
}

// A process killed while it appends leaves staging only; the next Owner removes it, and
// "uploads" holds whole files alone.
TEST_F(UploadsTest, AKilledWriterLeavesNoPartialFiles) {
  // 4194304 bytes, which is 16 full chunks, so that a kill has a long transfer to fall into.
  std::string content = Pattern(4 << 20);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    std::unique_ptr<Owner> child = Open();
    UploadItem whole = Upload(*child, "whole.bin", "all of it", "w");
    bool signalled = whole.state != "ready";
    // The loop has no end of its own: the child leaves by the parent's signal or by _exit. _exit
    // rather than return, since going back into the test framework would run the fixture's
    // destructors on the folder the parent still uses.
    for (int round = 0;; ++round) {
      base::Result<Batch> b = child->Begin(Request({File("c", "big.bin", content)}, "r" + std::to_string(round)));
      if (!b.ok()) ::_exit(2);
      for (int64_t off = 0; off < static_cast<int64_t>(content.size()); off += kMaxUploadChunkBytes) {
        if (!child->Append({"browser:s1", b->items[0].item_id, off, content.substr(off, kMaxUploadChunkBytes)}).ok())
          ::_exit(3);
        // Offset 1048576 is the fifth chunk, so the parent is woken with 5 of 16 chunks of the
        // first big file stored, and just once. Without a ready whole.bin no signal is sent.
        if (!signalled && off >= kMaxUploadChunkBytes * 4) {
          signalled = (::write(ready[1], "x", 1) == 1);
        }
      }
    }
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its copy of the write end, so a child that exits early makes this read
  // return 0 and the test fails instead of waiting forever. The short sleep afterwards lets the
  // child run on, so the kill hits no fixed point.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::usleep(20000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  // A child that left through _exit(2) or _exit(3) after an error of its own would not count as
  // signalled, so such a run is not mistaken for a kill.
  ASSERT_TRUE(WIFSIGNALED(status));

  std::unique_ptr<Owner> after = Open();
  ASSERT_THAT(after->startup_error(), IsOk());
  for (const std::string& name : Names(Uploads())) {
    SCOPED_TRACE(name);
    ASSERT_NE(name, ".staging");
    EXPECT_FALSE(name.ends_with(".part"));
    std::string got = base::testing::ReadFileOrDie(Uploads() + "/" + name);
    // Depending on when the kill came, "uploads" may hold several complete copies of the big file
    // under numbered names. Their number is left open; what counts is that none is shorter than
    // its content.
    EXPECT_TRUE(got == content || got == "all of it") << got.size();
  }
  // Completed before the child sent its signal, so it must be there whatever the moment of the
  // kill.
  EXPECT_TRUE(fs::exists(Uploads() + "/whole.bin"));
}

}  // namespace
}  // namespace domain::inputsources
