// Event log benchmarks, run by hand:
//   eventlog_bench append DIR [EVENTS] [THREADS]   append throughput with two subscribers
//   eventlog_bench tree DIR [MB] [EVENTS]           build one Turn's tree from a big day file
//   eventlog_bench cost DIR [EVENTS] [ROUNDS] [prose]
//                                                   CPU per append on one thread beside a plain
//                                                   O_APPEND write of the same line, alternating;
//                                                   "prose": the text is English words, not x's
// Prints one line per figure. DIR is a scratch folder (day files are written into it).

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "domain/eventlog/public/log.h"

namespace el = domain::eventlog;
using bench::Median;
using bench::ThreadCPU;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kDayStart = 1736467200000;  // 2025-01-10T00:00:00Z

long PeakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 300 bytes of English words, as an agent's message holds: the letters the data checks look
// for stand every few bytes, where a text of x's has none.
std::string Prose() {
  static constexpr const char* kWords[] = {"the ",  "tool ",    "returned ", "a ",   "result ", "that ",  "points ",
                                           "to ",   "three ",   "files ",    "in ",  "this ",   "tree, ", "and ",
                                           "each ", "imports ", "its ",      "own ", "type ",   "list. "};
  std::string text;
  for (size_t i = 0; text.size() < 300; ++i) text += kWords[i % std::size(kWords)];
  text.resize(300);
  return text;
}

// A log in `dir` with two subscribers that count events and data bytes into `seen` and `bytes`.
std::unique_ptr<el::Log> OpenWithSubscribers(const std::string& dir, std::atomic<int64_t>& seen,
                                             std::atomic<int64_t>& bytes) {
  auto log = el::Log::Open(dir, {el::WithClock([] { return kDayStart + 1000; })});
  if (!log.ok()) {
    std::fprintf(stderr, "%s\n", log.error().Message().c_str());
    return nullptr;
  }
  (void)(*log)->Subscribe([&seen](const el::Event&) { seen++; });
  (void)(*log)->Subscribe([&bytes](const el::Event& ev) { bytes += static_cast<int64_t>(ev.data.text.size()); });
  return std::move(*log);
}

int Append(const std::string& dir, int events, int threads) {
  std::atomic<int64_t> seen{0}, bytes{0};
  std::unique_ptr<el::Log> log = OpenWithSubscribers(dir, seen, bytes);
  if (!log) return 1;
  const std::string text(300, 'x');
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      el::Context ctx{.profile_id = "p", .agent_id = "main", .turn_id = "t" + std::to_string(t)};
      for (int i = t; i < events; i += threads) {
        (void)log->Append("agent.message", el::AgentMessageData{text}, ctx);
      }
    });
  }
  for (auto& th : pool) th.join();
  double secs = Seconds(Clock::now() - start);
  std::printf("append: %d events, %d threads, two subscribers: %.0f events/s (%.3f s, %lld seen)\n", events, threads,
              events / secs, secs, static_cast<long long>(seen.load()));
  return 0;
}

// Alternating rounds of one run: EVENTS appends of an "agent.message" (300-byte text, Turn id
// set, no live buffer open, two subscribers) through the log, then EVENTS plain writes of the
// line the log wrote, with its line feed, to an O_APPEND file of their own. CPU time of the
// thread per event (user + system), and each round's own ratio.
int Cost(const std::string& dir, int events, int rounds, bool prose) {
  std::atomic<int64_t> seen{0}, bytes{0};
  std::unique_ptr<el::Log> log = OpenWithSubscribers(dir + "/log", seen, bytes);
  if (!log) return 1;
  const std::string text = prose ? Prose() : std::string(300, 'x');
  el::Context ctx{.profile_id = "p", .agent_id = "main", .turn_id = "t-1"};
  el::Appended first = log->Append("agent.message", el::AgentMessageData{text}, ctx);
  std::string line = *el::EncodeEventLine(first.event) + "\n";
  std::string plain = dir + "/plain.jsonl";
  int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  std::vector<double> ours, writes, ratio, ids;
  for (int r = 0; r < rounds; ++r) {
    double t0 = ThreadCPU();
    for (int i = 0; i < events; ++i) (void)log->Append("agent.message", el::AgentMessageData{text}, ctx);
    double t1 = ThreadCPU();
    for (int i = 0; i < events; ++i) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("write");
        return 1;
      }
    }
    double t2 = ThreadCPU();
    // The system call behind every event id, alone (the id's 10 random bytes).
    for (int i = 0; i < events; ++i) {
      unsigned char bytes[10];
      if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::perror("getrandom");
        return 1;
      }
    }
    ids.push_back((ThreadCPU() - t2) / events * 1e6);
    ours.push_back((t1 - t0) / events * 1e6);
    writes.push_back((t2 - t1) / events * 1e6);
    ratio.push_back((t1 - t0) / (t2 - t1));
  }
  ::close(fd);
  std::printf(
      "cost: %d rounds of %d events%s, line %zu bytes: append %.2f us CPU, plain write %.2f us CPU, "
      "ratio %.2f (rounds %.2f..%.2f); getrandom of an id alone %.2f us CPU\n",
      rounds, events, prose ? " (prose)" : "", line.size(), Median(ours), Median(writes), Median(ratio),
      *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()), Median(ids));
  return 0;
}

// Writes a day file of about `mb` megabytes holding `events` events of many Turns, one of
// them "t-target" with a main call, tool calls and messages spread across the file.
void WriteDayFile(const std::string& path, int64_t mb, int64_t events) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int64_t per_event = mb * 1000000 / events;
  const std::string pad(static_cast<size_t>(std::max<int64_t>(per_event - 200, 10)), 'p');
  std::string line;
  for (int64_t i = 0; i < events; ++i) {
    bool target = i % 10000 == 0;
    std::string turn = target ? "t-target" : "t" + std::to_string(i % 5000);
    std::string id = "ev-" + std::to_string(i);
    std::string parent = target && i > 0 ? R"(,"parent_id":"ev-0")" : "";
    std::string kind, data;
    if (i == 0) {
      kind = "invoker.request";
      data = R"({"role":"agent","invoker":"claude","model":"opus","system_prompt":"","prompt":")" + pad + R"("})";
    } else if (target && (i / 10000) % 2 == 1) {
      kind = "agent.tool_use";
      data = R"({"id":"T)" + std::to_string(i) + R"(","name":"Read","input":{"p":"x"}})";
    } else {
      kind = "agent.message";
      data = R"({"text":")" + pad + R"("})";
    }
    line = R"({"ts":)" + std::to_string(kDayStart + i) + R"(,"id":")" + id + R"(","kind":")" + kind +
           R"(","profile_id":"p","agent_id":"main","turn_id":")" + turn + "\"" + parent + R"(,"data":)" + data + "}\n";
    out << line;
  }
}

int Tree(const std::string& dir, int64_t mb, int64_t events) {
  auto log = el::Log::Open(dir, {el::WithClock([] { return kDayStart + 3600000; })});
  if (!log.ok()) return 1;
  std::string path = dir + "/2025-01-10.jsonl";
  auto gen = Clock::now();
  WriteDayFile(path, mb, events);
  std::printf("tree: wrote %lld events, %lld MB in %.2f s\n", static_cast<long long>(events),
              static_cast<long long>(mb), Seconds(Clock::now() - gen));
  long before = PeakRSSKiB();
  auto start = Clock::now();
  auto snap = el::SnapshotForTurnInProfile(log->get(), "p", "t-target", kDayStart + 1000);
  double secs = Seconds(Clock::now() - start);
  long after = PeakRSSKiB();
  if (snap.ok()) {
    std::printf("tree: %zu events, %zu roots in %.3f s; peak RSS %ld KiB -> %ld KiB\n", snap->events.size(),
                snap->tree.roots.size(), secs, before, after);
  } else {
    std::printf("tree: %s after %.3f s; peak RSS %ld KiB -> %ld KiB\n", snap.error().Message().c_str(), secs, before,
                after);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s append|tree|cost DIR [N] [M]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1], dir = argv[2];
  if (mode == "append") return Append(dir, argc > 3 ? std::atoi(argv[3]) : 200000, argc > 4 ? std::atoi(argv[4]) : 4);
  if (mode == "cost") {
    return Cost(dir, argc > 3 ? std::atoi(argv[3]) : 50000, argc > 4 ? std::atoi(argv[4]) : 9,
                argc > 5 && std::string_view(argv[5]) == "prose");
  }
  if (mode == "tree") return Tree(dir, argc > 3 ? std::atoll(argv[3]) : 200, argc > 4 ? std::atoll(argv[4]) : 500000);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
