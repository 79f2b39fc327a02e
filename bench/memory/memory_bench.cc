// The memory Store over an Agent with 100,000 Signals in a year of day files, beside the
// command-line tools that do the nearest thing, in alternating rounds of one run:
//   search   SearchSignals, first page, for a frequent term, a rare one (one Signal in 10,000)
//            and one that matches nothing beside `rg -i -F TERM signals/` (or `grep -r -i -F`
//            when ripgrep is missing); then over a second Agent of everyday text (a few
//            hundred common words by a Zipf law, mixed case, some accents and other scripts):
//            five and two common words in an order never written, three common words written
//            together in about one Signal in 1,030, and terms under three characters; terms
//            of one character over both, none, few (one Signal in 1,201) and a first page
//   rebuild  Rebuild of an index damaged under the open Store (check, set aside, new file,
//            every file indexed) beside the sqlite3 shell loading the same rows in one
//            transaction (`.dump` of the index, replayed into a new file)
//   reindex  Reindex with nothing changed beside `sha256sum` of the same files
//   open     Store::OpenAt and Close of the Agent's index (its quick check reads every page)
//            beside the sqlite3 shell running `PRAGMA quick_check` on the same file
//
//   memory_bench DIR [ROUNDS] [SIGNALS]    (DIR is a scratch folder; the Agent is made once)
//   REPEAT=1 memory_bench ...               (also prints each search run a second time)
//   PROFILE=TERM memory_bench ...           (only that everyday search, ROUNDS x 100 times)
//   ONLY=open memory_bench ...              (only the open rounds)
//
// Times are CPU times (user + system): of the calling thread for the Store, of the child for
// the tools, so that a loaded machine weighs on both alike.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "day_writer.h"
#include "domain/memory/public/signal.h"
#include "domain/memory/public/store.h"
#include "platform/paths/paths.h"

extern char** environ;

namespace mem = domain::memory;
namespace fsys = std::filesystem;
using bench::DayWriter;
using bench::Median;
using bench::ThreadCPU;

namespace {

constexpr int64_t kYearStart = 1704067200000;  // 2024-01-01T00:00:00Z

bool OnPath(const std::string& name) {
  for (std::string dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (fsys::exists(dir + "/" + name)) return true;
  }
  return false;
}

// Runs a command with standard input from `in` (or /dev/null) and standard output to
// /dev/null; returns the CPU time it used.
double Run(const std::vector<std::string>& argv, const std::string& in = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&fa);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bodies drawn from a small vocabulary; one in ten mentions tea.
void Generate(const std::string& agent, int signals) {
  static const char* kWords[] = {"meeting",  "prefers", "morning", "project", "Berlin", "deadline", "coffee",
                                 "daughter", "Anna",    "report",  "weekly",  "budget", "travel",   "review",
                                 "garden",   "piano",   "school",  "doctor",  "friday", "launch"};
  std::mt19937 rng(11);
  fsys::create_directories(agent + "/signals");
  const int64_t step = 365LL * 86400000 / signals;
  DayWriter days(agent);
  for (int i = 0; i < signals; ++i) {
    mem::Signal s;
    s.id = "b" + std::to_string(1000000 + i);
    s.ts = kYearStart + i * step;
    std::string body = "User";
    int words = 6 + static_cast<int>(rng() % 8);
    for (int w = 0; w < words; ++w) body += std::string(" ") + kWords[rng() % 20];
    if (i % 10 == 3) body += " and likes green Tea";
    if (i % 10000 == 7) body += " and keeps rare Marmalade";
    s.body = body;
    s.sources = {{"chat", "trn-" + std::to_string(i)}};
    if (i % 4 == 0) s.raw_quotes = {"I said so on " + std::to_string(i)};
    days.Append(s);
  }
}

// The everyday Agent's words, most common first; each is drawn with a weight of 1 / rank.
const std::vector<std::string>& EverydayWords() {
  static const std::vector<std::string> kWords = [] {
    std::vector<std::string> w = {
        "the",      "to",       "and",       "a",        "of",      "in",       "for",    "is",      "on",
        "with",     "that",     "it",        "at",       "be",      "this",     "user",   "wants",   "likes",
        "prefers",  "meeting",  "morning",   "project",  "team",    "week",     "call",   "notes",   "today",
        "tomorrow", "email",    "review",    "plan",     "time",    "work",     "home",   "family",  "coffee",
        "lunch",    "travel",   "report",    "budget",   "school",  "doctor",   "friday", "monday",  "weekend",
        "garden",   "dinner",   "music",     "book",     "reading", "running",  "train",  "flight",  "hotel",
        "city",     "Berlin",   "London",    "Anna",     "Marco",   "daughter", "son",    "wife",    "friend",
        "birthday", "gift",     "price",     "order",    "shop",    "store",    "list",   "idea",    "draft",
        "deadline", "launch",   "client",    "contract", "invoice", "payment",  "bank",   "account", "phone",
        "laptop",   "screen",   "app",       "update",   "version", "release",  "bug",    "fix",     "test",
        "code",     "server",   "data",      "file",     "folder",  "photo",    "video",  "movie",   "game",
        "sport",    "football", "tennis",    "piano",    "guitar",  "lesson",   "class",  "course",  "exam",
        "grade",    "holiday",  "summer",    "winter",   "rain",    "snow",     "sun",    "beach",   "mountain",
        "walk",     "bike",     "car",       "bus",      "ticket",  "seat",     "window", "door",    "kitchen",
        "recipe",   "soup",     "bread",     "cheese",   "wine",    "beer",     "water",  "juice",   "breakfast",
        "evening",  "night",    "sleep",     "early",    "late",    "often",    "never",  "always",  "sometimes",
        "quickly",  "slowly",   "important", "urgent",   "small",   "large",    "new",    "old",     "good",
        "better",   "best",     "favourite", "café",     "naïve",   "München",  "Grüße",  "Zürich",  "São",
        "Paulo",    "東京",     "会議",      "Tea",      "Kaffee",  "Straße",
    };
    return w;
  }();
  return kWords;
}

// The everyday searches: common words in orders the generator never writes (it never writes
// their first pair), and three written together only where it puts them.
constexpr const char* kNeverFive = "morning budget coffee travel review";
constexpr const char* kNeverTwo = "coffee travel";
constexpr const char* kTogether = "family garden dinner";

// Everyday bodies: 4 to 40 words by the Zipf weights, a first letter in upper case now and
// then; one Signal in 1,031 holds "family garden dinner" (three common words, together nowhere
// else), and "morning budget" and "coffee travel" are never written. One in 1,201 ends with
// "猫 7", two characters written nowhere else (a digit is in no word).
void GenerateEveryday(const std::string& agent, int signals) {
  const std::vector<std::string>& words = EverydayWords();
  std::vector<double> weights;
  for (size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  std::mt19937 rng(80);
  fsys::create_directories(agent + "/signals");
  const int64_t step = 365LL * 86400000 / signals;
  DayWriter days(agent);
  auto never = [](const std::string& prev, const std::string& next) {
    return (prev == "morning" && next == "budget") || (prev == "coffee" && next == "travel") ||
           (prev == "family" && next == "garden") || (prev == "garden" && next == "dinner");
  };
  for (int i = 0; i < signals; ++i) {
    mem::Signal s;
    s.id = "e" + std::to_string(1000000 + i);
    s.ts = kYearStart + i * step;
    std::string body, prev;
    int n = 4 + static_cast<int>(rng() % 37);
    for (int w = 0; w < n; ++w) {
      std::string next = words[zipf(rng)];
      if (never(prev, next)) continue;
      prev = next;
      if (rng() % 9 == 0 && next[0] >= 'a' && next[0] <= 'z') next[0] = static_cast<char>(next[0] - 'a' + 'A');
      body += (body.empty() ? "" : " ") + next;
    }
    if (i % 1031 == 17) body += std::string(" ") + kTogether;
    if (i % 1201 == 5) body += " 猫 7";
    s.body = body.empty() ? "User" : body;
    s.sources = {{"chat", "trn-" + std::to_string(i)}};
    if (i % 5 == 0) s.raw_quotes = {"we spoke about " + words[zipf(rng)] + " and " + words[zipf(rng)]};
    days.Append(s);
  }
}

std::vector<std::string> DayFiles(const std::string& agent) {
  std::vector<std::string> files;
  for (const auto& e : fsys::directory_iterator(agent + "/signals")) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Folds the log into the file and overwrites the file's header, as damage would.
void Damage(const std::string& index) {
  sqlite3* db = nullptr;
  sqlite3_open(index.c_str(), &db);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::ofstream junk(index, std::ios::binary | std::ios::in | std::ios::out);
  junk << std::string(100, 'j');
}

void Check(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROUNDS] [SIGNALS]\n", argv[0]);
    return 2;
  }
  const std::string dir = fsys::absolute(argv[1]).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int signals = argc > 3 ? std::atoi(argv[3]) : 100000;
  const std::string agent = dir + "/agents/main";
  const std::string index = agent + "/.index.sqlite";
  auto root = MUST(platform::paths::NewProfileRoot(dir));
  if (!fsys::exists(agent + "/signals")) {
    std::printf("generating %d Signals over a year of day files in %s\n", signals, agent.c_str());
    Generate(agent, signals);
  }
  const std::string everyday_agent = dir + "/agents/everyday";
  if (!fsys::exists(everyday_agent + "/signals")) {
    std::printf("generating %d everyday Signals in %s\n", signals, everyday_agent.c_str());
    GenerateEveryday(everyday_agent, signals);
  }
  std::unique_ptr<mem::Store> store = MUST(mem::Store::OpenAt(root, "main"));
  Check(store->Reindex(), "reindex");
  (void)store->SearchSignals({.text_substring = "warm"});
  std::unique_ptr<mem::Store> everyday = MUST(mem::Store::OpenAt(root, "everyday"));
  Check(everyday->Reindex(), "reindex everyday");
  (void)everyday->SearchSignals({.text_substring = "warm"});
  const std::vector<std::string> files = DayFiles(agent);
  uintmax_t bytes = 0;
  for (const std::string& f : files) bytes += fsys::file_size(f);
  std::printf("%zu day files, %.1f MB, %lld Signals indexed\n", files.size(), bytes / 1e6,
              static_cast<long long>(MUST(store->CountSignals())));
  uintmax_t everyday_bytes = 0;
  for (const std::string& f : DayFiles(everyday_agent)) everyday_bytes += fsys::file_size(f);
  std::printf("everyday: %.1f MB, %lld Signals indexed\n", everyday_bytes / 1e6,
              static_cast<long long>(MUST(everyday->CountSignals())));

  // PROFILE=TERM: only that search over the everyday Agent, ROUNDS x 100 times, for a profiler.
  if (const char* term = std::getenv("PROFILE")) {
    double t0 = ThreadCPU();
    size_t found = 0;
    for (int i = 0; i < rounds * 100; ++i)
      found = MUST(everyday->SearchSignals({.text_substring = term})).signals.size();
    std::printf("%s: %zu Signals, %.3f ms a search\n", term, found, (ThreadCPU() - t0) * 1e3 / (rounds * 100));
    return 0;
  }

  // The shell's input: the same rows in one transaction, as `.dump` writes them.
  const std::string dump = dir + "/index-dump.sql";
  std::system(("sqlite3 " + index + " .dump > " + dump).c_str());

  // REPEAT=1: each round also runs the three searches once more and prints their times: the
  // rounds' own figures are the first searches over a freshly rebuilt index, whose pages the
  // connection has not touched yet.
  const bool repeat = std::getenv("REPEAT") != nullptr;
  const bool have_rg = OnPath("rg");
  const bool have_sqlite3 = OnPath("sqlite3");
  const std::string grep_name = have_rg ? "rg -i -F" : "grep -r -i -F";
  // "--" ends the options: a term that starts with "-" is still the pattern searched for.
  auto grep_in = [&](const std::string& folder, const std::string& term) {
    if (have_rg) return Run({"rg", "-i", "-F", "--", term, folder});
    return Run({"grep", "-r", "-i", "-F", "--", term, folder});
  };
  auto grep = [&](const std::string& term) { return grep_in(agent + "/signals", term); };

  // The everyday searches, each with the page it must give.
  struct EverydayCase {
    const char* label;
    std::string term;
    size_t page;
    std::vector<double> ours, theirs;
  };
  const size_t together = signals > 17 ? static_cast<size_t>((signals - 17 + 1030) / 1031) : 0;
  const size_t cat = signals > 5 ? static_cast<size_t>((signals - 5 + 1200) / 1201) : 0;
  // One character, over main (which has no "q" and nothing but ASCII) and everyday.
  std::vector<EverydayCase> main_cases = {
      {"main: one letter, no match", "q", 0, {}, {}},
      {"main: one letter, no match, é", "é", 0, {}, {}},
  };
  std::vector<EverydayCase> cases = {
      {"everyday: five words, never", kNeverFive, 0, {}, {}},
      {"everyday: two words, never", kNeverTwo, 0, {}, {}},
      {"everyday: three words, rare", kTogether, std::min<size_t>(together, 100), {}, {}},
      {"everyday: two letters, no match", "zq", 0, {}, {}},
      {"everyday: two letters, 1st page", "東京", 100, {}, {}},
      {"everyday: one word, 1st page", "Coffee", 100, {}, {}},
      {"everyday: one letter, rare, 猫", "猫", std::min<size_t>(cat, 100), {}, {}},
      {"everyday: one letter, rare, 7", "7", std::min<size_t>(cat, 100), {}, {}},
      {"everyday: one letter, no match, ñ", "ñ", 0, {}, {}},
      {"everyday: one letter, 1st page, q", "q", 100, {}, {}},
  };

  // open: what every start pays per Agent for finding damage inside its index.
  std::vector<double> open, check;
  for (int r = 0; r < rounds; ++r) {
    double t0 = ThreadCPU();
    std::unique_ptr<mem::Store> again = MUST(mem::Store::OpenAt(root, "main"));
    Check(again->Close(), "close");
    open.push_back(ThreadCPU() - t0);
    if (have_sqlite3) check.push_back(Run({"sqlite3", index, "PRAGMA quick_check"}));
  }
  std::printf("index %.1f MB; CPU time, medians of %d alternating rounds:\n", fsys::file_size(index) / 1e6, rounds);
  std::printf("%-34s %9.2f ms   sqlite3 quick_check %9.2f ms\n", "Store open (with quick check)", Median(open) * 1e3,
              check.empty() ? 0.0 : Median(check) * 1e3);
  if (const char* only = std::getenv("ONLY"); only && std::string_view(only) == "open") return 0;

  std::vector<double> search_hit, grep_hit, search_rare, grep_rare, search_miss, grep_miss, rebuild, shell, reindex,
      sha;
  for (int r = 0; r < rounds; ++r) {
    double t0 = ThreadCPU();
    mem::SearchPage page = MUST(store->SearchSignals({.text_substring = "green tea"}));
    search_hit.push_back(ThreadCPU() - t0);
    if (page.signals.size() != 100) std::fprintf(stderr, "unexpected page of %zu\n", page.signals.size());
    grep_hit.push_back(grep("green tea"));

    t0 = ThreadCPU();
    page = MUST(store->SearchSignals({.text_substring = "rare marmalade"}));
    search_rare.push_back(ThreadCPU() - t0);
    if (page.signals.size() != static_cast<size_t>((signals + 9992) / 10000)) {
      std::fprintf(stderr, "unexpected rare page of %zu\n", page.signals.size());
    }
    grep_rare.push_back(grep("rare marmalade"));

    t0 = ThreadCPU();
    page = MUST(store->SearchSignals({.text_substring = "zebra quartet"}));
    search_miss.push_back(ThreadCPU() - t0);
    grep_miss.push_back(grep("zebra quartet"));
    for (EverydayCase& c : main_cases) {
      double t1 = ThreadCPU();
      mem::SearchPage p = MUST(store->SearchSignals({.text_substring = c.term}));
      c.ours.push_back(ThreadCPU() - t1);
      if (p.signals.size() != c.page) {
        std::fprintf(stderr, "unexpected page of %zu for %s (want %zu)\n", p.signals.size(), c.term.c_str(), c.page);
      }
      c.theirs.push_back(grep(c.term));
    }
    for (EverydayCase& c : cases) {
      double t1 = ThreadCPU();
      mem::SearchPage p = MUST(everyday->SearchSignals({.text_substring = c.term}));
      c.ours.push_back(ThreadCPU() - t1);
      if (p.signals.size() != c.page) {
        std::fprintf(stderr, "unexpected page of %zu for %s (want %zu)\n", p.signals.size(), c.term.c_str(), c.page);
      }
      c.theirs.push_back(grep_in(everyday_agent + "/signals", c.term));
    }
    if (repeat) {
      for (const char* term : {"green tea", "rare marmalade", "zebra quartet"}) {
        double t1 = ThreadCPU();
        (void)MUST(store->SearchSignals({.text_substring = term}));
        std::printf("  again: %-14s %6.2f ms\n", term, (ThreadCPU() - t1) * 1e3);
      }
    }

    // The index is damaged under the open Store and the user asks for a rebuild: the check
    // finds the damage, the file is set aside and made again from every day file.
    Damage(index);
    t0 = ThreadCPU();
    Check(store->Rebuild(), "rebuild");
    rebuild.push_back(ThreadCPU() - t0);
    if (store->Generation() != r + 1) std::fprintf(stderr, "the rebuild did not replace the index\n");
    (void)store->SearchSignals({.text_substring = "warm"});  // a running Agent's Store is warm
    if (have_sqlite3) {
      const std::string fresh = dir + "/shell.sqlite";
      fsys::remove(fresh);
      shell.push_back(Run({"sqlite3", fresh}, dump));
    }

    t0 = ThreadCPU();
    Check(store->Reindex(), "reindex");
    reindex.push_back(ThreadCPU() - t0);
    std::vector<std::string> cmd = {"sha256sum"};
    cmd.insert(cmd.end(), files.begin(), files.end());
    sha.push_back(Run(cmd));
  }

  auto line = [](const char* what, const std::vector<double>& a, const std::string& other,
                 const std::vector<double>& b) {
    if (b.empty()) {
      std::printf("%-34s %9.2f ms   (%s not installed)\n", what, Median(a) * 1e3, other.c_str());
      return;
    }
    // The ratio of the medians, and the range of the rounds' own ratios.
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    std::printf("%-34s %9.2f ms   %-22s %9.2f ms   ratio %.3f (rounds %.3f to %.3f)\n", what, Median(a) * 1e3,
                other.c_str(), Median(b) * 1e3, Median(a) / Median(b), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  };
  std::printf("CPU time, medians of %d alternating rounds:\n", rounds);
  line("SearchSignals frequent, 1st page", search_hit, grep_name, grep_hit);
  line("SearchSignals rare", search_rare, grep_name, grep_rare);
  line("SearchSignals no match", search_miss, grep_name, grep_miss);
  for (const EverydayCase& c : main_cases) line(c.label, c.ours, grep_name, c.theirs);
  for (const EverydayCase& c : cases) line(c.label, c.ours, grep_name, c.theirs);
  line("Rebuild of a damaged index", rebuild, "sqlite3 < dump", shell);
  line("Reindex, nothing changed", reindex, "sha256sum", sha);
  return 0;
}
