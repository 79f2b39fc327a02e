// Opening a chat whose newest transcript day holds 200 MB: the first page through the chat
// service's OpenChat, beside reading and parsing the whole day (what a page cost when pages
// were built from whole files). Each measurement runs in a fresh child process, the two kinds
// alternating, so that every peak is the child's own. Each child first opens the chat once with
// a page of one (opening the Agent's memory Store, which indexes the day), then measures.
//
//   chathistory_bench DIR [ROUNDS=3] [MIB=200]   (DIR is a scratch folder; the day is made once)
//
// Each child prints its wall time, its resident size before the call, the peak during it and
// the resident size after it (the call's result released).

#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/testing/chat_world.h"
#include "domain/memory/public/transcript.h"
#include "domain/memory/public/transcript_read.h"

extern char** environ;

namespace fsys = std::filesystem;
namespace mem = domain::memory;

namespace {

constexpr int64_t kDayStart = 1748736000000;  // 2025-06-01T00:00:00Z
constexpr const char* kDayName = "2025-06-01.md";
constexpr const char* kStream = "in-app-default";

long long StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

// A day of ordinary chat: user messages of 100-600 bytes and replies of 1-12 KiB, a second
// apart, in the default stream, until `mib` MiB are written.
void MakeDay(const std::string& path, int64_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "## 2025-06-01 [kind:day]\n\n";
  uint64_t seed = 42;
  auto next = [&seed] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  const std::string words = "the quick brown fox jumps over a lazy dog while seven tall ships sail into harbour ";
  int64_t written = 0, ts = kDayStart;
  for (int i = 0; written < (mib << 20); ++i) {
    bool agent = i % 2 == 1;
    size_t len = agent ? 1024 + next() % (11 << 10) : 100 + next() % 500;
    std::string body;
    while (body.size() < len) body += words.substr(next() % 20, 30 + next() % 40) + (next() % 9 == 0 ? "\n" : "");
    mem::TranscriptTurn turn{.ts = ts += 1000, .speaker = agent ? "agent" : "user", .stream = kStream, .body = body};
    if (agent) turn.turn_id = "trn-" + std::to_string(i / 2);
    mem::FormattedTurn f = mem::FormatTranscriptTurn(turn);
    std::string entry = f.header + "\n" + f.body + "\n\n";
    out << entry;
    written += static_cast<int64_t>(entry.size());
  }
}

int Child(const std::string& mode, const std::string& day) {
  app::testing::ChatWorld world;
  const std::string memory = world.home + "/agents/main/memory";
  fsys::create_directories(memory);
  const std::string target = memory + "/" + kDayName;
  std::error_code ec;
  fsys::create_hard_link(day, target, ec);
  if (ec) fsys::copy_file(day, target);
  // The Agent's memory Store opens with its first call and indexes the new day, which a running
  // application did as the day grew: that call is not measured, and what it freed goes back
  // before the baseline is taken.
  if (auto warm = world.chat->OpenChat({.profile_id = "default", .agent_id = "main", .limit = 1}); !warm.ok()) {
    std::fprintf(stderr, "OpenChat: %s\n", warm.error().Message().c_str());
    return 1;
  }
  ::malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
  }
  const long long before = StatusKiB("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  size_t bubbles = 0;
  if (mode == "open") {
    auto page = world.chat->OpenChat({.profile_id = "default", .agent_id = "main", .limit = 50});
    if (!page.ok()) {
      std::fprintf(stderr, "OpenChat: %s\n", page.error().Message().c_str());
      return 1;
    }
    bubbles = page->bubbles.size();
  } else {
    std::ifstream in(target, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bubbles = mem::ParseTranscriptChecked(mem::FilterTranscriptByStream(text.str(), kStream)).bubbles.size();
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long long peak = StatusKiB("VmHWM:"), after = StatusKiB("VmRSS:");
  std::printf("%s %.1f %lld %lld %lld %zu\n", mode.c_str(), ms, before, peak, after, bubbles);
  return 0;
}

struct Run {
  double ms = 0;
  long long before = 0, peak = 0, after = 0;
};

Run Spawn(const std::string& self, const std::string& mode, const std::string& day) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {self, "--child", mode, day};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream line(out.substr(out.rfind(mode + " ")));
  std::string name;
  size_t bubbles = 0;
  Run r;
  line >> name >> r.ms >> r.before >> r.peak >> r.after >> bubbles;
  std::printf("  %-5s %8.1f ms  rss before %7.1f MiB  peak +%6.1f MiB  after +%6.1f MiB  (%zu bubbles)\n", mode.c_str(),
              r.ms, r.before / 1024.0, (r.peak - r.before) / 1024.0, (r.after - r.before) / 1024.0, bubbles);
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS=3] [MIB=200]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int64_t mib = argc > 3 ? std::atoll(argv[3]) : 200;
  fsys::create_directories(dir);
  const std::string day = dir + "/day-" + std::to_string(mib) + ".md";
  if (!fsys::exists(day)) MakeDay(day, mib);
  std::printf("day: %s, %.1f MiB\n", day.c_str(), static_cast<double>(fsys::file_size(day)) / (1 << 20));
  const std::string self = fsys::read_symlink("/proc/self/exe").string();
  std::vector<double> open_ms, open_peak, open_after, whole_ms, whole_peak, whole_after;
  for (int i = 0; i < rounds; ++i) {
    std::printf("round %d\n", i + 1);
    Run o = Spawn(self, "open", day);
    open_ms.push_back(o.ms);
    open_peak.push_back((o.peak - o.before) / 1024.0);
    open_after.push_back((o.after - o.before) / 1024.0);
    Run w = Spawn(self, "whole", day);
    whole_ms.push_back(w.ms);
    whole_peak.push_back((w.peak - w.before) / 1024.0);
    whole_after.push_back((w.after - w.before) / 1024.0);
  }
  std::printf("median  OpenChat first page: %.1f ms, peak +%.1f MiB, after +%.1f MiB\n", Median(open_ms),
              Median(open_peak), Median(open_after));
  std::printf("median  whole day read:      %.1f ms, peak +%.1f MiB, after +%.1f MiB\n", Median(whole_ms),
              Median(whole_peak), Median(whole_after));
  return 0;
}
