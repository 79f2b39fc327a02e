/*
 * Drives a model installation through Owner from start to end: a TLS test server hands out a
 * generated archive, and the tests then look at the returned state, the emitted states and the
 * files on disk. The fixture keeps the settings file and the models folder in one temporary home,
 * so several owners in a test can follow each other as they would across restarts. Failure tests
 * share one rule: no staged files may be left behind and no partial model may count as installed.
 * The last table checks the path cleaning used for archive entries by itself.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/voice/owner.h"
#include "domain/voice/test_support.h"
#include "platform/http/server.h"
#include "platform/httpclient/testing/tls_server.h"

namespace domain::voice {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::IsEmpty;

// Serves "/model.tar.bz2" from `body`; "/missing" is 404; "/slow" sends half and waits.
class ModelServer {
 public:
  // Assigned before a download starts, as the handler reads it without a lock. It and release are
  // declared ahead of server, so both outlive the handler that uses them.
  std::string body;
  base::Notification release;
  platform::httpclient::testing::TLSServer server{
      [this](platform::http::ResponseWriter& w, platform::http::Request& req) {
        if (req.path == "/model.tar.bz2") {
          w.headers().Set("Content-Length", std::to_string(body.size()));
          w.WriteHeader(200);
          (void)w.Write(body);
        } else if (req.path == "/slow") {
          // Promises the whole length but sends half, so the client sees bytes arrive and then
          // keeps waiting for the rest.
          w.headers().Set("Content-Length", std::to_string(body.size()));
          w.WriteHeader(200);
          (void)w.Write(body.substr(0, body.size() / 2));
          (void)w.Flush();
          // The time limit ends the handler even if a test never notifies.
          release.WaitFor(std::chrono::seconds(20));
        } else {
          platform::http::WriteText(w, 404, "no");
        }
      }};
  // Declared after server because its initializer calls server.Trusting.
  testing::ArtifactFetcherOver fetcher{
      platform::voiceartifact::Client(server.Trusting(platform::voiceartifact::Client::DefaultHTTP()))};
  std::string Url(std::string_view path) const { return server.Origin() + std::string(path); }
};

class InstallTest : public ::testing::Test {
 protected:
  // Owners made here share the settings file, the models folder and the server, so a later one
  // sees what an earlier one left on disk. The path functions read models_ at each call, which
  // lets a test move the folder. Without an emit argument the states are collected in states_. The
  // owner points into the fixture and must be destroyed before it.
  std::unique_ptr<Owner> MakeOwner(Catalog catalog, std::function<void(const State&)> emit = nullptr) {
    if (!emit) {
      emit = [this](const State& s) {
        base::MutexLock lock(mu_);
        states_.push_back(s);
      };
    }
    return std::make_unique<Owner>(
        OwnerOptions{.fetcher = &server_.fetcher,
                     .catalog = std::move(catalog),
                     .models_dir = [this]() -> base::Result<std::string> { return models_; },
                     .state_path = [this]() -> base::Result<std::string> { return home_.Join("state/voice.json"); },
                     .emit_models = std::move(emit)});
  }
  // Everything left in the staging area, and anything outside the models folder.
  std::vector<std::string> Leftovers() {
    // A missing ".downloads" counts as no leftovers, so tests that need the folder to exist check
    // that themselves.
    std::vector<std::string> out;
    if (fs::exists(models_ + "/.downloads")) {
      for (const auto& e : fs::recursive_directory_iterator(models_ + "/.downloads")) out.push_back(e.path());
    }
    for (const auto& e : fs::directory_iterator(home_.path())) {
      // Only "models" and "state" belong in the home folder; another entry means that something
      // was written outside them, for example by an archive path that climbed out.
      if (e.path().filename() != "models" && e.path().filename() != "state") out.push_back(e.path());
    }
    return out;
  }

  // In memory: the kill test installs and kills many times, each file synced, and a SIGKILL
  // leaves the page cache whole either way.
  TempDir home_{base::testing::InMemory{}};
  std::string models_ = home_.Join("models");
  ModelServer server_;
  base::Mutex mu_;
  std::vector<State> states_ GUARDED_BY(mu_);
};

// Follows one successful installation through the result, the files, the emitted phases and a
// second call that finds the model already installed.
TEST_F(InstallTest, DownloadsVerifiesAndPublishesTheModel) {
  server_.body = testing::MakeArchive(testing::kGoodEntries);
  auto owner = MakeOwner(testing::TinyCatalog(server_.Url("/model.tar.bz2"), server_.body));
  auto st = owner->DownloadModel(base::Context::Background(), "tiny");
  ASSERT_THAT(st.error(), IsOk());
  EXPECT_TRUE(st->models[0].installed);
  EXPECT_TRUE(st->models[0].downloadable);
  // The archive's four files hold 3, 3, 4 and 4 bytes. The total over all models is the same 14
  // because no other model is installed.
  EXPECT_EQ(st->models[0].installed_bytes, 3 + 3 + 4 + 4);
  EXPECT_EQ(st->installed_model_bytes, 14);
  EXPECT_FALSE(st->download.has_value());
  EXPECT_EQ(base::testing::ReadFileOrDie(models_ + "/tiny-model/joiner.int8.onnx"), "join");
  struct stat fst {};
  ASSERT_EQ(::stat((models_ + "/tiny-model/tokens.txt").c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0644u);
  EXPECT_THAT(Leftovers(), IsEmpty());
  // is_empty throws for a missing path, so this also checks that the staging root itself is kept.
  EXPECT_TRUE(fs::is_empty(models_ + "/.downloads"));
  {
    // Registered at 0 %, then each phase in order, and the end without a download.
    base::MutexLock lock(mu_);
    // One state for each of the three phases and the final one without a download is the least
    // that can be emitted.
    ASSERT_GE(states_.size(), 4u);
    EXPECT_EQ(states_.front().download->phase, "downloading");
    EXPECT_EQ(states_.front().download->progress, 0);
    std::vector<std::string> phases;
    for (const State& s : states_) {
      std::string p = s.download ? s.download->phase : "none";
      // Neighbouring states of the same phase collapse into one, since the number of progress
      // states during a transfer is not fixed.
      if (phases.empty() || phases.back() != p) phases.push_back(p);
      if (s.download && s.download->phase != "downloading") {
        EXPECT_EQ(s.download->progress, 100);
      }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "installing", "none"}));
  }
  // Installed: answered at once, without the network or an emission.
  size_t emitted = 0;
  {
    base::MutexLock lock(mu_);
    emitted = states_.size();
  }
  // A second transfer would now receive an empty archive and fail, so success shows that none was
  // made.
  server_.body.clear();
  EXPECT_THAT(owner->DownloadModel(base::Context::Background(), "tiny").error(), IsOk());
  base::MutexLock lock(mu_);
  EXPECT_EQ(states_.size(), emitted);
}

// A build without a model's digest could fetch the whole archive only to refuse it: the
// download is refused before it starts, and the model is shown as not downloadable.
TEST_F(InstallTest, AModelWithoutAUsableDigestIsNotDownloaded) {
  server_.body = testing::MakeArchive(testing::kGoodEntries);
  // Each value breaks a different condition: empty, 63 characters instead of 64, upper-case
  // letters, and a letter that is not hexadecimal.
  for (const std::string& digest : {std::string(), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
    Catalog catalog = testing::TinyCatalog(server_.Url("/model.tar.bz2"), server_.body);
    catalog.models[0].archive_sha256 = digest;
    auto owner = MakeOwner(std::move(catalog));
    EXPECT_THAT(owner->DownloadModel(base::Context::Background(), "tiny").error(),
                ErrorText("Voice model tiny cannot be downloaded in this build: it has no archive checksum"))
        << digest;
    auto st = owner->GetState();
    ASSERT_THAT(st.error(), IsOk());
    EXPECT_FALSE(st->models[0].downloadable) << digest;
    EXPECT_TRUE(st->models[1].downloadable);
    EXPECT_EQ(st->download_failure, "") << "a refusal is not a failed download";
  }
  EXPECT_EQ(server_.fetcher.fetches(), 0);
  EXPECT_FALSE(fs::exists(models_)) << "nothing was staged";
  // The refusal comes before the download is registered, so not even a first state is emitted.
  base::MutexLock lock(mu_);
  EXPECT_THAT(states_, IsEmpty());
}

// Each case must end with its own error, no staged files and no model folder. The entries cover
// unsafe names, unsupported entry types and incomplete models; the later cases damage the archive
// or the catalog instead. All cases run in the same home folder, so a leftover from one would also
// disturb the next.
TEST_F(InstallTest, RefusesHostileAndBrokenArchives) {
  struct Case {
    std::string name;
    std::string entries;
    std::string error;
    // Runs after the catalog was made from the intact archive, so a case can make the two disagree
    // or change both together. Left empty when the entries alone cause the error.
    std::function<void(std::string& archive, Catalog& c)> mangle;
    std::string path = "/model.tar.bz2";
  };
  const std::string good = testing::kGoodEntries;
  // Drops the closing bracket and appends one entry, so "[a,b]" with "c" becomes "[a,b,c]". The
  // good model files stay in place, which leaves the extra entry as the only reason for a refusal.
  auto with = [&](std::string extra) { return good.substr(0, good.size() - 1) + "," + extra + "]"; };
  const std::vector<Case> cases = {
      {"parent step", with(R"({"name":"../x","data":"e"})"), R"(Voice model archive contains unsafe path "../x")"},
      {"absolute", with(R"({"name":"/etc/x","data":"e"})"), R"(Voice model archive contains unsafe path "/etc/x")"},
      {"backslash", with(R"({"name":"tiny-model\\x","data":"e"})"),
       R"(Voice model archive contains unsafe path "tiny-model\\x")"},
      {"single dot", with(R"({"name":".","type":"dir"})"), R"(Voice model archive contains unsafe path "./")"},
      {"top-level file", with(R"({"name":"README","data":"e"})"),
       R"(Voice model archive contains unexpected path "README")"},
      {"symbolic link", with(R"({"name":"tiny-model/l","type":"symlink","link":"/etc"})"),
       R"(Voice model archive contains unsupported entry "tiny-model/l")"},
      {"hard link", with(R"({"name":"tiny-model/h","type":"hardlink","link":"tiny-model/tokens.txt"})"),
       R"(Voice model archive contains unsupported entry "tiny-model/h")"},
      {"device", with(R"({"name":"tiny-model/c","type":"chr"})"),
       R"(Voice model archive contains unsupported entry "tiny-model/c")"},
      {"FIFO", with(R"({"name":"tiny-model/f","type":"fifo"})"),
       R"(Voice model archive contains unsupported entry "tiny-model/f")"},
      {"repeated entry", with(R"({"name":"tiny-model/tokens.txt","data":"again"})"), "create Voice model file: "},
      // 14 bytes of model files; an estimate of 1007 allows 2014.
      {"twice the estimate and one byte", with(R"({"name":"tiny-model/pad","size":2001})"),
       "Voice model archive exceeds its safe extracted size",
       [](std::string&, Catalog& c) { c.models[0].estimated_installed_bytes = 1007; }},
      {"missing file", R"([{"name":"tiny-model/tokens.txt","data":"a"}])",
       "validate downloaded Voice model: Voice model tiny is missing encoder.int8.onnx: "},
      {"empty tokens",
       R"([{"name":"tiny-model/encoder.int8.onnx","data":"e"},{"name":"tiny-model/decoder.int8.onnx","data":"e"},
          {"name":"tiny-model/joiner.int8.onnx","data":"e"},{"name":"tiny-model/tokens.txt","data":""}])",
       "validate downloaded Voice model: Voice model tiny has an invalid tokens.txt"},
      {"joiner is a folder",
       R"([{"name":"tiny-model/encoder.int8.onnx","data":"e"},{"name":"tiny-model/decoder.int8.onnx","data":"e"},
          {"name":"tiny-model/joiner.int8.onnx/","type":"dir"},{"name":"tiny-model/tokens.txt","data":"t"}])",
       "validate downloaded Voice model: Voice model tiny has an invalid joiner.int8.onnx"},
      {"cut bzip2", good, "read Voice model archive: ",
       [](std::string& a, Catalog& c) {
         // Size and digest are recomputed for the shortened archive, so it passes both checks and
         // fails only when it is unpacked.
         a.resize(a.size() - 20);
         c.models[0].archive_bytes = static_cast<int64_t>(a.size());
         c.models[0].archive_sha256 = platform::digest::Sha256Hex(a);
       }},
      {"one byte short", good, "", [](std::string& a, Catalog& c) { a.pop_back(); }},
      {"wrong digest", good, "verify Voice model archive checksum: got ",
       [](std::string&, Catalog& c) { c.models[0].archive_sha256 = std::string(64, '0'); }},
      {"404", good, "download Voice model: download returned 404 Not Found", nullptr, "/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = testing::MakeArchive(c.entries);
    Catalog catalog = testing::TinyCatalog(server_.Url(c.path), archive, 1000);
    if (c.mangle) c.mangle(archive, catalog);
    std::string want = c.error;
    // This text needs the archive's size, which is known only here. The body has lost its last
    // byte while the catalog keeps the full size: an archive of 500 bytes gives "got 499 bytes,
    // want 500".
    if (c.name == "one byte short") {
      want = fmt::format("verify Voice model archive size: got {} bytes, want {}", archive.size(), archive.size() + 1);
    }
    // Assigned after mangle, so that the server sends the changed bytes.
    server_.body = archive;
    auto owner = MakeOwner(catalog);
    auto st = owner->DownloadModel(base::Context::Background(), "tiny");
    EXPECT_THAT(st.error(), ErrorHasSubstr(want));
    EXPECT_THAT(Leftovers(), IsEmpty());
    EXPECT_FALSE(fs::exists(models_ + "/tiny-model"));
    // The failure shows while the failed model is the selected one.
    auto shown = owner->GetState();
    ASSERT_THAT(shown.error(), IsOk());
    EXPECT_EQ(shown->download_failure, st.error().Message());
    ASSERT_THAT(owner->UpdateModelSettings(true, "other").error(), IsOk());
    EXPECT_EQ(owner->GetState()->download_failure, "");
    // The next case's owner loads the same settings file, and its failure shows only while "tiny"
    // is selected.
    ASSERT_THAT(owner->UpdateModelSettings(true, "tiny").error(), IsOk());
  }
  // The size limit is inclusive: exactly twice the estimate passes.
  std::string archive = testing::MakeArchive(with(R"({"name":"tiny-model/pad","size":2000})"));
  server_.body = archive;
  // The model files and the padding make 14 + 2000 = 2014 bytes, which is 2 * 1007. The refused
  // case above has one byte more.
  auto owner = MakeOwner(testing::TinyCatalog(server_.Url("/model.tar.bz2"), archive, 1007));
  EXPECT_THAT(owner->DownloadModel(base::Context::Background(), "tiny").error(), IsOk());
}

// DownloadModel blocks this thread, so a second one waits for the first bytes, tries the calls
// that a running download must refuse, and then cancels.
TEST_F(InstallTest, CancelMidTransferLeavesNothingAndRecordsNoFailure) {
  server_.body = std::string(1 << 20, 'z');
  auto owner = MakeOwner(testing::TinyCatalog(server_.Url("/slow"), server_.body));
  std::thread cancel([&] {
    // Polls for about 10 seconds at most (2000 steps of 5 ms), within the 20 seconds for which the
    // server holds the response open.
    for (int i = 0; i < 2000; ++i) {
      auto st = owner->GetState();
      if (st.ok() && st->download && st->download->downloaded_bytes > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_THAT(owner->DownloadModel(base::Context::Background(), "other").error(),
                ErrorText("a Voice model download is already in progress"));
    EXPECT_THAT(owner->DeleteModel("tiny").error(), ErrorText("cannot delete a Voice model while it is downloading"));
    EXPECT_THAT(owner->CancelModelDownload(), IsOk());
  });
  auto st = owner->DownloadModel(base::Context::Background(), "tiny");
  cancel.join();
  // Notified only after DownloadModel has returned, so the transfer ended through the cancel and
  // not because the server let go. It also spares the handler the rest of its wait.
  server_.release.Notify();
  EXPECT_THAT(st.error(), ErrorIs(&base::kErrCanceled));
  EXPECT_THAT(Leftovers(), IsEmpty());
  auto shown = owner->GetState();
  ASSERT_THAT(shown.error(), IsOk());
  EXPECT_EQ(shown->download_failure, "");
  EXPECT_FALSE(shown->download.has_value());
}

TEST_F(InstallTest, AnInterruptedInstallationIsCleanedByTheNext) {
  // What a killed installation leaves: a staging folder half extracted and a model folder
  // without all of its files.
  base::testing::WriteFileOrDie(models_ + "/.downloads/tiny-abc123/model.tar.bz2", "partial");
  base::testing::WriteFileOrDie(models_ + "/.downloads/tiny-abc123/extracted/tiny-model/encoder.int8.onnx", "e");
  base::testing::WriteFileOrDie(models_ + "/tiny-model/encoder.int8.onnx", "stale");
  server_.body = testing::MakeArchive(testing::kGoodEntries);
  auto owner = MakeOwner(testing::TinyCatalog(server_.Url("/model.tar.bz2"), server_.body));
  auto before = owner->GetState();
  ASSERT_THAT(before.error(), IsOk());
  EXPECT_FALSE(before->models[0].installed);
  // The 5 bytes of the stale encoder are not counted: a model that lacks a required file measures
  // 0.
  EXPECT_EQ(before->models[0].installed_bytes, 0);
  ASSERT_THAT(owner->DownloadModel(base::Context::Background(), "tiny").error(), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(models_ + "/tiny-model/encoder.int8.onnx"), "enc");
  // This includes "tiny-abc123", a staging folder that this owner did not create.
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// Each round kills a child process somewhere in its installation, then lets a fresh owner look at
// the same folder and finish the work. The rule under test is that the model folder appears
// complete or not at all, so a kill needs no repair step before the next start.
TEST_F(InstallTest, AnInstallationKilledAtAnyMomentIsWholeOrAbsentAndTheNextFinishesIt) {
  // Enough padding that the kill lands in the download, the check or the extraction alike.
  std::string entries = std::string(testing::kGoodEntries);
  entries.pop_back();
  // The 400 files hold 48 KiB plus i bytes each, about 19.7 MB together, which stays below the 40
  // MiB estimate passed to the catalog.
  for (int i = 0; i < 400; ++i) {
    entries += fmt::format(R"(,{{"name":"tiny-model/pad/{}","size":{}}})", i, 48 * 1024 + i);
  }
  entries += "]";
  server_.body = testing::MakeArchive(entries);
  const Catalog catalog = testing::TinyCatalog(server_.Url("/model.tar.bz2"), server_.body, 40 << 20);
  std::mt19937 rng(58);
  // Rounds go on until kills have landed both before the extraction and inside it (the
  // phase each child last announced), so a slow or a fast machine still tries both.
  std::string last_phases;
  for (int round = 0; round < 40; ++round) {
    // At least ten rounds are run, so each of the ten delay limits below is used once.
    if (round >= 10 && last_phases.find('i') != std::string::npos &&
        last_phases.find_first_of("sdv") != std::string::npos) {
      break;
    }
    // A new folder per round keeps a model from an earlier round from counting as installed. It
    // lies under "models", which Leftovers accepts in the home folder.
    models_ = home_.Join(fmt::format("models/r{}", round));
    // The longest delay grows with round % 10: 40 ms in round 0, 160 ms in round 13 and 400 ms in
    // round 19. Short limits favour the early phases, long ones the extraction.
    base::Result<std::string> killed = base::testing::KillAtRandomMoment(
        rng, {.reported_before = 1, .max_delay = std::chrono::microseconds(40000 * (round % 10 + 1))},
        [&](base::testing::Progress& progress) {
          std::string phase;
          // The child's memory is lost with it, so phases are sent out through progress instead of
          // being collected in states_.
          auto child = MakeOwner(catalog, [&](const State& s) {
            std::string now = s.download ? s.download->phase : "";
            // One letter per change of phase; further progress states within a phase add nothing
            // to the report.
            if (!now.empty() && now != phase) progress.Report(now.substr(0, 1));
            phase = now;
          });
          progress.Report();
          // _exit skips destructors and exit handlers, which are the test process's own business.
          if (child->DownloadModel(base::Context::Background(), "tiny").error()) ::_exit(4);
          // The child then sleeps until it is killed, so a round whose installation finishes early
          // still ends with the kill.
          progress.Report("e");
          while (true) ::pause();
        });
    ASSERT_THAT(killed.error(), IsOk()) << "round " << round;
    const std::string reported = *killed;
    // s: started, d: downloading, v: verifying, i: installing, e: done.
    last_phases += reported.empty() || reported.back() == '\1' ? 's' : reported.back();

    auto next = MakeOwner(catalog);
    auto seen = next->GetState();
    ASSERT_THAT(seen.error(), IsOk()) << "round " << round;
    const bool whole = seen->models[0].installed;
    // When whole is true this returns at once, and the file checks below read what the killed
    // child had published. Otherwise they read the installation finished here.
    ASSERT_THAT(next->DownloadModel(base::Context::Background(), "tiny").error(), IsOk()) << "round " << round;
    // A model seen as installed after the kill is the whole model, never a part of one.
    auto after = next->GetState();
    ASSERT_THAT(after.error(), IsOk());
    if (whole) {
      EXPECT_EQ(seen->models[0].installed_bytes, after->models[0].installed_bytes) << "round " << round;
    }
    EXPECT_EQ(base::testing::ReadFileOrDie(models_ + "/tiny-model/joiner.int8.onnx"), "join") << "round " << round;
    EXPECT_EQ(fs::file_size(models_ + "/tiny-model/pad/399"), 48u * 1024 + 399) << "round " << round;
    // A model installed before the kill is not installed again, so its staging folder stays
    // until another installation empties ".downloads"; it may hold folders but no bytes.
    for (const std::string& left : Leftovers()) {
      // With whole false, next has just installed the model itself, so not even an empty folder
      // may remain.
      EXPECT_TRUE(whole && fs::is_directory(left)) << "round " << round << ": " << left;
    }
  }
  // Fails if all 40 rounds passed without a kill inside the extraction; the next line asks the
  // same for the phases before it.
  EXPECT_NE(last_phases.find('i'), std::string::npos) << last_phases;
  EXPECT_NE(last_phases.find_first_of("sdv"), std::string::npos) << last_phases;
}

// Names are cleaned as text first and judged afterwards, so "m/../m/x" is accepted as "m/x" while
// "m/../../x" climbs out and is unsafe. A name that stays inside but under another top folder is
// "unexpected"; "mm/x" shows that the folder is compared as a whole component and not as a prefix.
// Messages quote the name as given, not the cleaned one.
TEST(SafeArchivePathTest, Table) {
  struct Case {
    const char* name;
    const char* want;  // the cleaned path, or the error
  };
  for (const Case& c : std::vector<Case>{
           {"m", "m"},
           {"./m/", "m"},
           {"m//a/./b", "m/a/b"},
           {"m/a/../b", "m/b"},
           {"m/../m/x", "m/x"},
           {"mm/x", R"(Voice model archive contains unexpected path "mm/x")"},
           {"m/../../x", R"(Voice model archive contains unsafe path "m/../../x")"},
           {"..", R"(Voice model archive contains unsafe path "..")"},
           {"", R"(Voice model archive contains unsafe path "")"},
           {"/m/x", R"(Voice model archive contains unsafe path "/m/x")"},
       }) {
    auto got = internal::SafeArchivePath(c.name, "m");
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace domain::voice
