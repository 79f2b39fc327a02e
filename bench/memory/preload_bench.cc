// The preload preamble of an Agent with 100,000 Signals and a year of daily transcripts:
// EstimateBreakdowns (the Agent settings page's estimate) and Build at max, in alternating
// rounds with tokencount::Count alone over the texts each of them loaded (recorded on the
// first run: every rendered transcript block, every earlier-Signal line, the three files).
//
//   preload_bench DIR [ROUNDS]    (DIR is a scratch folder; the Agent is made once)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/memory/preload_source.h"
#include "day_writer.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/memory/public/signal.h"
#include "domain/memory/public/store.h"
#include "domain/memory/public/transcript.h"
#include "domain/memory/text.h"
#include "domain/prompts/runtime.h"
#include "platform/paths/paths.h"
#include "platform/tokencount/tokencount.h"

namespace mem = domain::memory;
namespace pre = domain::agents::preload;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kYearStart = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr int64_t kDayMS = 86400000;
constexpr std::string_view kStream = "in-app-default";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// Takes a copy, so sorting leaves the caller's round order alone. It needs at least one value. For
// an even count it returns the upper of the two middle values: with 4 rounds, index 2, the third
// smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Every word takes one draw from the caller's generator, so the text depends on all draws made
// before it. The 24 in the modulo is the length of kWords and must change with it.
std::string Sentence(std::mt19937& rng, int words) {
  static const char* kWords[] = {"the",     "garden",   "meeting", "review", "Berlin", "invoice", "piano",  "launch",
                                 "budget",  "doctor",   "travel",  "report", "friday", "school",  "coffee", "Anna",
                                 "project", "deadline", "draft",   "call",   "and",    "with",    "before", "after"};
  std::string out;
  for (int i = 0; i < words; ++i) out += std::string(i ? " " : "") + kWords[rng() % 24];
  return out + ".";
}

// One generator with a fixed seed feeds the Signals, then the transcripts, then MEMORY.md, so two
// runs write the same texts. An added or moved draw changes everything generated after it.
void Generate(const std::string& agent) {
  std::mt19937 rng(5);
  fsys::create_directories(agent + "/signals");
  fsys::create_directories(agent + "/memory");
  {
    const int kSignals = 100000;
    // 365 days of 86,400,000 ms over 100,000 Signals give 315,360 ms, a Signal about every 5.3
    // minutes. Times only rise, so DayWriter moves forward through its files and doesn't reopen an
    // earlier one.
    const int64_t step = 365 * kDayMS / kSignals;
    bench::DayWriter days(agent);
    for (int i = 0; i < kSignals; ++i) {
      mem::Signal s{
          .id = "p" + std::to_string(1000000 + i), .body = "User " + Sentence(rng, 10), .ts = kYearStart + i * step};
      days.Append(s);
    }
  }
  for (int d = 0; d < 365; ++d) {
    const int64_t day = kYearStart + d * kDayMS;
    std::string text = "## " + mem::UTCDate(day) + " [kind:day]\n";
    for (int t = 0; t < 20; ++t) {
      for (int who = 0; who < 2; ++who) {
        // Turns start at 08:00 UTC, ten minutes apart, with the agent's reply 30 seconds after the
        // user. The last reply (t = 19) falls at 11:10:30, well inside the day. Both halves share
        // one turn_id, and with t below 20, d * 100 + t stays unique: day 3, turn 7 gives trn-307.
        mem::TranscriptTurn turn{.ts = day + 8 * 3600000 + t * 600000 + who * 30000,
                                 .speaker = who ? "agent" : "user",
                                 .stream = std::string(kStream),
                                 .body = Sentence(rng, who ? 180 : 40),
                                 .turn_id = "trn-" + std::to_string(d * 100 + t)};
        mem::FormattedTurn f = mem::FormatTranscriptTurn(turn);
        text += "\n" + f.header + "\n" + f.body + "\n";
      }
    }
    // The temporary stream is flushed and closed at the end of this statement, so the day's file
    // is complete before the next day starts.
    std::ofstream(agent + "/" + mem::TranscriptRel(day)) << text;
  }
  std::string memory;
  for (int i = 0; i < 40; ++i) memory += "# Topic " + std::to_string(i) + "\n" + Sentence(rng, 150) + "\n\n";
  std::ofstream(agent + "/MEMORY.md") << memory;
  std::ofstream(agent + "/USER.md") << "Prefers short answers.\n";
}

// Records every text the preamble measures, so Count alone can be timed over the same texts.
class Recording final : public pre::MemorySource {
 public:
  // Keeps only a reference: the wrapped source must outlive this object.
  explicit Recording(pre::MemorySource& inner) : inner_(inner) {}
  std::string AgentID() const override { return inner_.AgentID(); }
  base::Result<std::string> LoadGlobalUserMD() override { return Keep(inner_.LoadGlobalUserMD()); }
  base::Result<std::string> LoadUserMD() override { return Keep(inner_.LoadUserMD()); }
  base::Result<std::string> LoadMemoryMD() override { return Keep(inner_.LoadMemoryMD()); }
  // Raw blocks pass through unrecorded; their text is recorded once rendered, in
  // TranscriptForPrompt.
  base::Error ConversationNewestFirst(std::string_view stream, const BlockVisitor& visit) override {
    return inner_.ConversationNewestFirst(stream, visit);
  }
  std::string TranscriptForPrompt(std::string_view raw) override {
    std::string text = inner_.TranscriptForPrompt(raw);
    if (recording) texts.push_back(text);
    return text;
  }
  base::Error SignalsBefore(int64_t before, const SignalVisitor& visit) override {
    return inner_.SignalsBefore(before, [&](int64_t ts, std::string_view body) {
      // Records the rendered line, not the bare body, and does so before the visitor runs, so the
      // line at which a visitor ends the walk is in the list too.
      if (recording) texts.push_back(domain::prompts::EarlierSignalLine(ts, body));
      return visit(ts, body);
    });
  }
  std::string AbsPath(std::string_view rel) const override { return inner_.AbsPath(rel); }

  // While true, each loaded text is copied into texts, in load order and with repeats kept.
  bool recording = true;
  std::vector<std::string> texts;

 private:
  base::Result<std::string> Keep(base::Result<std::string> r) {
    // A failed load is handed on unchanged and adds nothing to texts.
    if (recording && r.ok()) texts.push_back(*r);
    return r;
  }
  pre::MemorySource& inner_;
};

double CountAll(const std::vector<std::string>& texts) {
  auto t0 = Clock::now();
  int64_t sum = 0;
  for (const std::string& t : texts) sum += platform::tokencount::Count(t);
  // Reading sum here gives the counts a use, so the loop can't be dropped as dead code.
  if (sum < 0) std::printf("impossible\n");
  return Seconds(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string dir = fsys::absolute(argv[1]).string();
  // Must come out as at least 1, since Median reads an element of each list.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string agent = dir + "/agents/main";
  // The folder's presence alone decides, so a change to Generate shows only with a new DIR.
  if (!fsys::exists(agent + "/signals")) {
    std::printf("generating 100,000 Signals and 365 daily transcripts in %s\n", agent.c_str());
    Generate(agent);
  }
  auto root = MUST(platform::paths::NewProfileRoot(dir));
  auto store = MUST(mem::Store::OpenAt(root, "main"));
  // Brings the index in line with the day files before anything is measured.
  if (base::Error err = store->Reindex()) {
    std::fprintf(stderr, "reindex: %s\n", err.Message().c_str());
    return 1;
  }
  (void)platform::tokencount::Count("load the vocabulary");
  app::memory::PreloadSource source(*store);

  // Two recorders keep the texts of the two operations apart, so each is compared with its own.
  Recording estimate_rec(source), build_rec(source);
  auto estimates = MUST(pre::EstimateBreakdowns(estimate_rec, kStream));
  std::string preamble = MUST(pre::Build(build_rec, kStream, pre::Plan("max")));
  // From here both lists stay fixed. The timed rounds call source directly, so no recording cost
  // enters their figures.
  estimate_rec.recording = build_rec.recording = false;
  const pre::EstimateBreakdown& max = estimates.at("max");
  std::printf(
      "%lld Signals, max level: %lld tokens (%lld Signal lines, %lld turns), preamble %.1f KB; "
      "texts counted: estimate %zu, build %zu\n",
      static_cast<long long>(MUST(store->CountSignals())), static_cast<long long>(max.total_tokens),
      static_cast<long long>(max.signals.count), static_cast<long long>(max.transcript.message_count),
      preamble.size() / 1e3, estimate_rec.texts.size(), build_rec.texts.size());

  std::vector<double> est, est_count, build, build_count;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    (void)MUST(pre::EstimateBreakdowns(source, kStream));
    // The time is taken before CountAll starts, so neither measurement includes the other.
    est.push_back(Seconds(Clock::now() - t0));
    est_count.push_back(CountAll(estimate_rec.texts));
    t0 = Clock::now();
    (void)MUST(pre::Build(source, kStream, pre::Plan("max")));
    build.push_back(Seconds(Clock::now() - t0));
    build_count.push_back(CountAll(build_rec.texts));
  }
  std::printf("medians of %d alternating rounds:\n", rounds);
  // The ratio divides the two medians: 30 ms against 20 ms prints 1.50, meaning half as much time
  // again as counting alone.
  std::printf("EstimateBreakdowns      %8.2f ms   Count alone %8.2f ms   ratio %.2f\n", Median(est) * 1e3,
              Median(est_count) * 1e3, Median(est) / Median(est_count));
  std::printf("Build at max            %8.2f ms   Count alone %8.2f ms   ratio %.2f\n", Median(build) * 1e3,
              Median(build_count) * 1e3, Median(build) / Median(build_count));
  return 0;
}
