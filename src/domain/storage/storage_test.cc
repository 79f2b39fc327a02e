/*
 * Builds small homes in temporary folders, points the environment at them and compares what
 * Measure returns with the sizes written. For the folder trees the expected figures also come from
 * du and find, which share no code with the walk. Further tests check that one unreadable part
 * fails the whole measurement, and that files coming and going during a walk do not.
 */
#include "domain/storage/public/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::storage {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;

void Write(const std::string& path, size_t size) { base::testing::WriteFileOrDie(path, std::string(size, 'x')); }

// Creates the link's folder first. The target is not checked, so a link may dangle or point at
// itself; a relative target is resolved from the folder that holds the link.
void Link(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

void Fifo(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Splits the milliseconds into seconds and nanoseconds: 1'772'323'200'123 becomes 1'772'323'200 s
// and 123'000'000 ns. Access and modification time are both set.
void SetMtime(const std::string& path, int64_t ms) {
  struct timespec ts[2] = {{ms / 1000, (ms % 1000) * 1'000'000}, {ms / 1000, (ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Adds up the number that starts each output line and skips the rest of the line, so it serves
// both du's single total with its path and find's one size per line. Gives -1 when the command
// cannot be started.
int64_t Run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  int64_t sum = 0;
  long long n = 0;
  while (std::fscanf(p, "%lld%*[^\n]", &n) == 1) sum += n;
  ::pclose(p);
  return sum;
}

// What `du -sb` reports for the tree, less what it counts that is no regular file (folders,
// links, pipes) or, for the event log, no *.jsonl file. Hard links count every time, as in a
// walk. The tree is never followed through a link, by either.
int64_t DuRegularBytes(const std::string& tree, bool jsonl_only = false) {
  // With -b the sizes are in bytes and not in disk blocks; -l counts a file again for each of its
  // hard links.
  int64_t du = Run("du -sbl '" + tree + "'");
  int64_t other = Run("find '" + tree + "' ! -type f -printf '%s\\n'");
  if (jsonl_only) other += Run("find '" + tree + "' -type f ! -name '*.jsonl' -printf '%s\\n'");
  return du - other;
}

// The folder is declared first because the variable below takes its path. With no events folder
// named, the log is looked for in logs/events under this home.
struct Home {
  TempDir tmp;
  ScopedEnv home{"TARNWICK_HOME", tmp.path().c_str()};
  ScopedEnv events{"TARNWICK_EVENTS_DIR", nullptr};
  std::string Join(std::string_view p) const { return tmp.Join(p); }
};

TEST(MeasureTest, FreshHomeMeasuresNothing) {
  Home h;
  EXPECT_THAT(Measure(), IsOk());
  // Measured once with no folders at all and once with empty ones: both give zeros, the time of
  // the last event included.
  EXPECT_EQ(*Measure(), Sizes{});
  fs::create_directories(h.Join("agents/main"));
  fs::create_directories(h.Join("logs/events"));
  fs::create_directories(h.Join("state/models/voice"));
  EXPECT_EQ(*Measure(), Sizes{});
}

// A home with three Agents, links and loops, pipes, hard links, an event log with a subfolder
// and a speech model; what is counted against du of the same trees.
TEST(MeasureTest, CountsOnlyTheRegularFilesOfTheFourParts) {
  Home h;
  // Large enough that following a link to it by mistake would be plain in the totals.
  Write(h.Join("outside/big.bin"), 1 << 20);
  Write(h.Join("outside/scout.sqlite"), 5000);

  Write(h.Join("agents/main/.index.sqlite"), 4096);
  Write(h.Join("agents/main/.index.sqlite-wal"), 1000);
  Write(h.Join("agents/main/memory/2026-03-01.md"), 1234);
  Write(h.Join("agents/main/memory/2026-03-02.md"), 99);
  Write(h.Join("agents/main/memory/nested/deep/x.md"), 7);
  // A second name for a counted file: the walk meets both names, so its 1234 bytes count twice.
  ASSERT_EQ(::link(h.Join("agents/main/memory/2026-03-01.md").c_str(), h.Join("agents/main/memory/hard.md").c_str()),
            0);
  Link("../../../outside/big.bin", h.Join("agents/main/memory/big-link"));
  // Points back at the Agent's folder; a walk that followed it would go round in circles.
  Link("..", h.Join("agents/main/memory/loop"));
  Link("self", h.Join("agents/main/memory/self"));
  Link(h.Join("agents"), h.Join("agents/main/memory/nested/up"));
  Fifo(h.Join("agents/main/memory/fifo"));
  Write(h.Join("agents/main/other.md"), 777);  // not memory, not an index

  // Index files are looked up through links, so the 5000 bytes outside the home count here, unlike
  // the linked memory file above.
  Link("../../outside/scout.sqlite", h.Join("agents/scout/.index.sqlite"));
  Write(h.Join("agents/scout/.index.sqlite-shm"), 32768);

  Write(h.Join("agents/assistant/memory/a.md"), 10);

  // If this link were taken for an Agent folder, all of main would be counted twice.
  Link("main", h.Join("agents/linked"));  // not a folder of its own
  Write(h.Join("agents/notes.txt"), 55);
  // A dangling index link looks the same as a missing index and adds nothing.
  Link("nowhere", h.Join("agents/odd/.index.sqlite"));
  // Here the memory folder itself is a link, so it measures nothing although its target has files.
  Link("../main/memory", h.Join("agents/odd/memory"));

  Write(h.Join("logs/events/2026-03-01.jsonl"), 300);
  Write(h.Join("logs/events/2026-03-02.jsonl"), 200);
  Write(h.Join("logs/events/notes.txt"), 50);
  Write(h.Join("logs/events/mcp/2026-03-03.jsonl"), 100);
  // The link and the pipe below have the right ending but are not regular files, so the name alone
  // must not be enough.
  Link("2026-03-01.jsonl", h.Join("logs/events/link.jsonl"));
  Fifo(h.Join("logs/events/pipe.jsonl"));
  SetMtime(h.Join("logs/events/2026-03-01.jsonl"), 1'772'323'200'123);
  SetMtime(h.Join("logs/events/2026-03-02.jsonl"), 1'772'409'600'456);
  // The newest counted file lies in the subfolder, so the expected time is found only if the walk
  // goes down there.
  SetMtime(h.Join("logs/events/mcp/2026-03-03.jsonl"), 1'772'496'000'789);
  SetMtime(h.Join("logs/events/notes.txt"), 1'900'000'000'000);  // newer, but not counted

  Write(h.Join("state/models/voice/model-a/encoder.onnx"), 2000);
  Write(h.Join("state/models/voice/model-a/decoder.onnx"), 1000);
  Write(h.Join("state/models/voice/.downloads/partial"), 500);
  Write(h.Join("profiles/work/agents/x/memory/y.md"), 999);  // another Profile's
  Write(h.Join("logs/tarnwick.log"), 999);

  base::Result<Sizes> got = Measure();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->index_bytes, 4096 + 1000 + 5000 + 32768);
  int64_t transcripts =
      DuRegularBytes(h.Join("agents/main/memory")) + DuRegularBytes(h.Join("agents/assistant/memory"));
  // Checks the du and find figure against the written sizes, 2584 in all, before relying on it.
  EXPECT_EQ(transcripts, 1234 + 99 + 7 + 1234 + 10);  // the oracle itself
  EXPECT_EQ(got->transcript_bytes, transcripts);
  EXPECT_EQ(got->event_log_bytes, DuRegularBytes(h.Join("logs/events"), true));
  EXPECT_EQ(got->event_log_bytes, 600);
  EXPECT_EQ(got->last_event_ms, 1'772'496'000'789);
  EXPECT_EQ(got->voice_model_bytes, DuRegularBytes(h.Join("state/models/voice")));
  // The 500 bytes in the dot folder are included: hidden folders are walked like others.
  EXPECT_EQ(got->voice_model_bytes, 3500);
  EXPECT_EQ(got->total_bytes, got->index_bytes + got->transcript_bytes + got->event_log_bytes + got->voice_model_bytes);

  // The event log folder may be placed elsewhere; a link there is not followed.
  ScopedEnv moved("TARNWICK_EVENTS_DIR", h.Join("logs/events/mcp").c_str());
  EXPECT_EQ(Measure()->event_log_bytes, 100);
  Link(h.Join("logs/events"), h.Join("events-link"));
  // Replaces the setting above. The link leads to a log of 600 bytes, but a root that is a link
  // measures 0.
  ScopedEnv linked("TARNWICK_EVENTS_DIR", h.Join("events-link").c_str());
  EXPECT_EQ(Measure()->event_log_bytes, 0);
}

TEST(MeasureTest, AnUnreadablePartFailsTheWholeMeasurement) {
  struct Case {
    const char* name;
    std::function<void(Home&)> make;
    std::function<std::string(Home&)> want;
  };
  // Each case pairs a home that cannot be read in full with the exact error, which names the
  // failing call and path.
  std::vector<Case> cases = {
      {"index link loop",
       [](Home& h) {
         Write(h.Join("agents/main/memory/a.md"), 1);
         // A link to itself fails with "too many levels", not "no such file", so it is not passed
         // over as a missing index.
         Link(".index.sqlite", h.Join("agents/main/.index.sqlite"));
       },
       [](Home& h) { return "stat " + h.Join("agents/main/.index.sqlite") + ": too many levels of symbolic links"; }},
      {"agents is a file", [](Home& h) { Write(h.Join("agents"), 3); },
       [](Home& h) { return "open " + h.Join("agents") + ": not a directory"; }},
      {"event log below a file", [](Home& h) { Write(h.Join("logs"), 3); },
       [](Home& h) { return "lstat " + h.Join("logs/events") + ": not a directory"; }},
  };
  if (::geteuid() != 0) {  // permissions do not hold for root
    cases.push_back({"unreadable memory folder",
                     [](Home& h) {
                       fs::create_directories(h.Join("agents/main/memory/locked"));
                       ::chmod(h.Join("agents/main/memory/locked").c_str(), 0);
                     },
                     [](Home& h) { return "open " + h.Join("agents/main/memory/locked") + ": permission denied"; }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case, so that one case's damage does not reach the next.
    Home h;
    c.make(h);
    EXPECT_THAT(Measure(), ErrorText(c.want(h)));
    ::chmod(h.Join("agents/main/memory/locked").c_str(), 0755);
  }
}

// Folders and files that come and go while the trees are walked (transcripts rotating,
// temporary files renamed into place) never fail a measurement.
TEST(MeasureTest, FilesVanishingDuringTheWalkAreNotErrors) {
  Home h;
  // These twenty files of 10 bytes are never touched by the thread, which makes 200 bytes the
  // least any measurement may find.
  for (int i = 0; i < 20; ++i) Write(h.Join("agents/main/memory/day" + std::to_string(i) + ".md"), 10);
  std::atomic<bool> stop{false};
  // Keeps making and deleting eight folder names and one event file while the main thread
  // measures, so that entries vanish between being listed and being opened or examined.
  std::thread churn([&] {
    for (int n = 0; !stop; ++n) {
      std::string dir = h.Join("agents/main/memory/tmp" + std::to_string(n % 8));
      // Errors are taken as codes because an exception leaving the thread would end the whole
      // process.
      std::error_code ec;
      fs::create_directories(dir + "/inner", ec);
      for (int i = 0; i < 8; ++i) Write(dir + "/inner/f" + std::to_string(i), 1);
      Write(h.Join("logs/events/churn.jsonl"), 1);
      fs::remove_all(dir, ec);
      fs::remove(h.Join("logs/events/churn.jsonl"), ec);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    base::Result<Sizes> got = Measure();
    if (!got.ok()) {
      ADD_FAILURE() << got.error().Message();
      // Leaves the loop, not the test: the thread must still be stopped and joined, as destroying
      // a running std::thread ends the process.
      break;
    }
    // A lower bound only, since the thread's temporary files may be counted as well.
    EXPECT_GE(got->transcript_bytes, 200);
  }
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace domain::storage
