// Compact and full reading of an event day file, beside plain sequential reads of the same
// file (`cat FILE > /dev/null` and `grep -c '' FILE`), in alternating rounds of one run with
// the file in the page cache. Three generated days: "big" lines that carry large diagnostic
// fields, "ordinary" lines of about 1.3 KB as a day of chats and tool calls writes them, and
// "mixed" lines of the same kinds whose text is 5 to 300 words in several scripts, with
// escapes (\\, \", \t, \n) inside words, about 1.27 KB a line on average. A fourth, "real",
// has the ordinary day's lines with real text in their text fields: runs of the pieces of one
// of the files in TEXTS (default /tmp/json-bench-corpus-full, made by bench/json/corpus.py:
// gettext catalogs of many scripts, C headers, Python sources, rendered manual pages) joined by
// line breaks, JSON-quoted as the log writes them.
//
//   eventlines_bench [big|ordinary|mixed|real] FILE [SIZE_MIB [ROUNDS [bytewise]]]
//     (FILE is generated when missing, with a fixed seed; big: 1024 MiB, ordinary and real:
//     512 MiB, mixed: 256 MiB; 9 rounds)
//     "bytewise" adds, in the same rounds, both readings through the reader that takes every
//     line byte by byte (no whole-head path), and each round's CPU ratio of the two.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cpu_time.h"
#include "platform/bufio/reader.h"
#include "platform/eventfiles/event_files.h"

extern char** environ;

namespace ef = platform::eventfiles;
using bench::Median;
using bench::ThreadCPU;

namespace {

// Provider output as it looks in practice: JSON stream lines with escaped quotes and
// newlines, some long runs of plain text.
std::string DiagnosticText(size_t size, std::mt19937& rng) {
  static const char* kPieces[] = {
      R"({\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Looking at the file now.\"}]}}\n)",
      "The function reads the configuration, validates every entry and writes the result back. ",
      R"(diff --git a/src/main.cc b/src/main.cc\n@@ -10,7 +10,7 @@\n-  return 0;\n+  return Run(argc, argv);\n)",
      "\\tindented line with a tab and a backslash \\\\ in it\\n",
  };
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) out += kPieces[rng() % 4];
  out.resize(size);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

void Generate(const std::string& path, size_t total) {
  std::mt19937 rng(7);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror("open");
    std::exit(1);
  }
  size_t written = 0;
  for (int i = 0; written < total; ++i) {
    size_t big = (i % 10 == 0) ? (24u << 20) : (1u << 20) + (rng() % (3u << 20));
    std::string line =
        "{\"ts\":1741057200000,\"id\":\"ev-abcdefghij\",\"kind\":\"invoker.response\",\"turn_id\":\"trn-" +
        std::to_string(i) + "\",\"data\":{\"model\":\"claude\",\"raw_stdout\":\"" + DiagnosticText(big, rng) +
        "\",\"prompt\":\"" + DiagnosticText(64 * 1024, rng) +
        "\",\"text\":\"done\",\"usage\":{\"input\":10,\"output\":20}}}\n";
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

// Prose with the escapes chat text carries (line breaks, quotes, a tab now and then).
std::string ChatText(size_t size, std::mt19937& rng) {
  static const char* kWords[] = {
      "the",      "file",     "reads", "configuration", "and",     "writes",    "result",
      "back",     "to",       "disk",  "function",      "returns", "error",     "when",
      "value",    "is",       "empty", "test",          "passes",  "now",       "I",
      "checked",  "logs",     "of",    "server",        "build",   "completed", "with",
      "three",    "warnings", "in",    "module",        R"(\n\n)", R"(\n- )",   R"(\"quoted\")",
      R"(\tcol)", "`code`",   "(see",  "above)",        "2026-12", "42",
  };
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    out += rng() % 17 == 0 ? ". " : " ";
  }
  out.resize(size);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string Id(const char* prefix, std::mt19937& rng) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string id = prefix;
  for (int i = 0; i < 10; ++i) id += kAlphabet[rng() % 32];
  return id;
}

// One ordinary event line (with its newline) of a kind drawn the way a busy day mixes them:
// messages, tool calls and their results, provider requests and responses, Turn framing.
// `text(lo, hi, share)` makes each text field: ordinary text of lo to hi bytes, or words in
// several scripts, `share` of the line's words.
template <class Text>
std::string OrdinaryLine(int64_t ts, const std::string& turn, std::string_view stream, std::mt19937& rng, Text&& text) {
  std::string head = "{\"ts\":" + std::to_string(ts) + ",\"id\":\"" + Id("ev-", rng) + "\",\"kind\":\"";
  std::string ids = "\",\"profile_id\":\"prof-main\",\"agent_id\":\"agent-ada\",\"stream\":\"" + std::string(stream) +
                    "\",\"turn_id\":\"" + turn + "\",\"trace_id\":\"" + Id("tr-", rng) + "\",\"data\":";
  auto len = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo); };
  std::string line;
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
      line = head + "agent.message" + ids + "{\"text\":\"" + text(300, 1900, 1.0) + "\"}}";
      break;
    case 3:
      line = head + "agent.reasoning" + ids + "{\"text\":\"" + text(200, 1200, 1.0) + "\"}}";
      break;
    case 4:
      line = head + "agent.tool_use" + ids + "{\"id\":\"" + Id("toolu_", rng) +
             "\",\"name\":\"Read\",\"input\":{\"file_path\":\"/home/ada/src/project/module_" +
             std::to_string(rng() % 100) + ".cc\",\"offset\":" + std::to_string(rng() % 400) + ",\"limit\":200}}}";
      break;
    case 5:
    case 6:
      line = head + "agent.tool_result" + ids + "{\"id\":\"" + Id("toolu_", rng) +
             "\",\"name\":\"Read\",\"output\":\"" + text(600, 2600, 1.0) + "\"}}";
      break;
    case 7:
      line = head + "invoker.request" + ids +
             "{\"provider\":\"anthropic\",\"role\":\"chat\",\"invoker\":\"claude\","
             "\"model\":\"claude-sonnet\",\"system_prompt\":\"" +
             text(200, 900, 0.6) + "\",\"prompt\":\"" + text(100, 700, 0.4) + "\",\"session_id\":\"" +
             Id("sess-", rng) + "\",\"resume\":true}}";
      break;
    case 8:
      line = head + "invoker.response" + ids +
             "{\"provider\":\"anthropic\",\"role\":\"chat\",\"invoker\":\"claude\","
             "\"model\":\"claude-sonnet\",\"text\":\"" +
             text(100, 900, 0.7) + "\",\"session_id\":\"" + Id("sess-", rng) +
             "\",\"input_tokens\":" + std::to_string(len(1000, 90000)) +
             ",\"output_tokens\":" + std::to_string(len(10, 4000)) +
             ",\"cache_read_tokens\":" + std::to_string(len(0, 80000)) + ",\"cost_usd\":0.0" +
             std::to_string(len(100, 999)) + ",\"latency_ms\":" + std::to_string(len(300, 40000)) +
             ",\"raw_stdout\":\"" + text(100, 600, 0.3) + "\",\"raw_stdout_len\":" + std::to_string(len(100, 600)) +
             "}}";
      break;
    default:
      line = head + (rng() % 2 ? "mcp.tool_request" : "mcp.tool_response") + ids +
             "{\"tool\":\"memory_search\",\"text\":\"" + text(100, 1500, 1.0) +
             "\",\"latency_ms\":" + std::to_string(len(1, 90)) + "}}";
      break;
  }
  line += '\n';
  return line;
}

// Words as users of many languages write them, a few bytes to a few dozen each.
const std::vector<std::string_view>& ScriptWords() {
  static const std::vector<std::string_view> kWords = {
      // Latin, plain and accented
      "the", "file", "returns", "configuration", "because", "server", "the", "and", "to", "of", "is", "a", "it", "on",
      "we", "at", "I", "or", "be", "if", "so", "no", "in", "do", "up", "déjà", "über", "Straße", "niño", "façade",
      "łódź", "český", "árvíztűrő", "ça", "où",
      // Cyrillic, Greek
      "файл", "сервер", "ошибка", "и", "не", "конфигурация", "αρχείο", "και", "σφάλμα", "το", "в", "я", "на",
      // Chinese, Japanese, Korean
      "文件", "服务器", "错误", "配置", "的", "了", "ファイル", "サーバー", "を", "設定", "파일", "서버", "오류", "是",
      "不", "和",
      // Arabic, Hebrew, Devanagari, Thai
      "ملف", "الخادم", "خطأ", "في", "קובץ", "שרת", "של", "و", "ב", "फ़ाइल", "सर्वर", "है", "ไฟล์", "เซิร์ฟเวอร์",
      // signs, numbers and emoji
      "✓", "→", "42", "2026-12-18", "v1.2.3", "😀", "👍🏽", "🚀", "(see", "above)", "`code`"};
  return kWords;
}

// A word with, now and then, an escape inside it as a writer's own text carries one: a quoted
// name, a path's backslash, a tab or a line break between two parts. Escapes go between whole
// characters, never inside one.
void AppendWord(std::string& out, std::mt19937& rng) {
  static constexpr std::string_view kEscapes[] = {"\\\\", "\\\"", "\\t", "\\n"};
  const std::vector<std::string_view>& words = ScriptWords();
  std::string_view word = words[rng() % words.size()];
  if (rng() % 5 != 0) {
    out += word;
    return;
  }
  std::vector<size_t> cuts;  // character boundaries, both ends included
  for (size_t i = 0; i <= word.size(); ++i) {
    if (i == word.size() || (static_cast<unsigned char>(word[i]) & 0xc0) != 0x80) cuts.push_back(i);
  }
  const size_t at = cuts[rng() % cuts.size()];
  out += word.substr(0, at);
  out += kEscapes[rng() % std::size(kEscapes)];
  out += word.substr(at);
}

std::string ScriptText(size_t words, std::mt19937& rng) {
  std::string out;
  for (size_t w = 0; w < words; ++w) {
    if (w > 0) out += rng() % 13 == 0 ? ". " : " ";
    AppendWord(out, rng);
  }
  return out;
}

// The pieces of each file of real text in `dir` (NUL-separated).
std::vector<std::vector<std::string>> RealTexts(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());  // the same day from the same texts
  std::vector<std::vector<std::string>> out;
  for (const std::string& path : paths) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    std::string all;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
    std::fclose(f);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < all.size();) {
      size_t end = std::min(all.find('\0', at), all.size());
      if (end > at) pieces.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    if (!pieces.empty()) out.push_back(std::move(pieces));
  }
  if (out.empty()) {
    std::fprintf(stderr, "no real text in %s (make it with bench/json/corpus.py)\n", dir.c_str());
    std::exit(1);
  }
  return out;
}

// lo to hi bytes of one file's consecutive pieces, as the JSON string body the log writes.
std::string RealText(const std::vector<std::vector<std::string>>& texts, size_t lo, size_t hi, std::mt19937& rng) {
  const std::vector<std::string>& pieces = texts[rng() % texts.size()];
  const size_t want = lo + rng() % (hi - lo);
  std::string text;
  for (size_t i = rng() % pieces.size(); text.size() < want; i = (i + 1) % pieces.size()) {
    if (!text.empty()) text += '\n';
    text += pieces[i];
  }
  // Cut at a character boundary near the size wanted.
  size_t cut = std::min(text.size(), hi);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  std::string quoted = base::json::QuoteString(text, true);
  return quoted.substr(1, quoted.size() - 2);
}

void WriteRealDay(const std::string& path, size_t total, const std::string& dir) {
  const std::vector<std::vector<std::string>> texts = RealTexts(dir);
  std::mt19937 rng(17);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror("open");
    std::exit(1);
  }
  size_t written = 0;
  int64_t ts = 1741046400000;
  std::string turn, stream = "in-app-default";
  for (int i = 0; written < total; ++i) {
    if (i % 12 == 0) {
      turn = Id("trn-", rng);
      stream = rng() % 2 ? "in-app-default" : RealText(texts, 4, 40, rng);
    }
    ts += rng() % 400;
    std::string line = OrdinaryLine(ts, turn, stream, rng, [&](size_t lo, size_t hi, double) {
      return RealText(texts, lo, hi, rng);
    });
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

void WriteDay(const std::string& path, size_t total, uint32_t seed, bool mixed) {
  std::mt19937 rng(seed);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror("open");
    std::exit(1);
  }
  size_t written = 0;
  int64_t ts = 1741046400000;
  std::string turn = Id("trn-", rng);
  // A mixed day's Turns are half in the default stream, half in streams their users named.
  std::string stream = "in-app-default";
  for (int i = 0; written < total; ++i) {
    if (i % 12 == 0) {
      turn = Id("trn-", rng);
      if (mixed) stream = rng() % 2 ? "in-app-default" : ScriptText(1 + rng() % 3, rng);
    }
    ts += rng() % 400;
    std::string line;
    if (mixed) {
      const size_t words = 5 + rng() % 296;
      line = OrdinaryLine(ts, turn, stream, rng, [&](size_t, size_t, double share) {
        return ScriptText(std::max<size_t>(1, static_cast<size_t>(static_cast<double>(words) * share)), rng);
      });
    } else {
      auto len = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo); };
      line =
          OrdinaryLine(ts, turn, stream, rng, [&](size_t lo, size_t hi, double) { return ChatText(len(lo, hi), rng); });
    }
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
}

struct Figures {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// `cat FILE` (or another command given its arguments) as a child of its own, its output to
// `out`: its wall time and the CPU time it used.
Figures Spawn(std::vector<std::string> args, const std::string& path, const char* out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.push_back(path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double start = Now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Figures f;
  f.wall = Now() - start;
  f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return f;
}

Figures Cat(const std::string& path) { return Spawn({"cat"}, path); }
// Into a file: GNU grep stops at the first match when its output is /dev/null.
Figures GrepCount(const std::string& path) {
  std::string out = path + ".grep-count";
  Figures f = Spawn({"grep", "-c", ""}, path, out.c_str());
  std::filesystem::remove(out);
  return f;
}

// The least any reader that hands back each line as a string of its own does: the file read
// with the same 1 MiB buffer, each line found with memchr and copied into a string.
Figures CopyLines(const std::string& path, size_t& lines) {
  double start = Now(), cpu = ThreadCPU();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  std::string carry, line;
  lines = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    const char* p = buf.data();
    const char* end = p + n;
    while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
      if (carry.empty()) {
        line.assign(p, nl);
      } else {
        line = std::move(carry.append(p, nl));
        carry.clear();
      }
      ++lines;
      p = nl + 1;
    }
    carry.append(p, end);
  }
  ::close(fd);
  return Figures{Now() - start, ThreadCPU() - cpu};
}

// Every line of the file through one event-line reader with a 1 MiB buffer, as the event log
// and the activity migration read day files.
Figures Read(const std::string& path, ef::EventReadMode mode, size_t& lines, size_t& out, bool bytewise = false) {
  double start = Now(), cpu = ThreadCPU();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  platform::bufio::FdSource source(fd, path);
  platform::bufio::Reader reader(source, 1 << 20);
  const ef::EventFilter none;
  ef::EventLineReader events = bytewise ? ef::EventLineReader(reader, mode, none, ef::internal::ByteWise{})
                                        : ef::EventLineReader(reader, mode, none);
  lines = out = 0;
  for (;;) {
    base::Result<std::string> line = events.Next();
    if (!line.ok()) {
      if (base::Is(line.error(), base::kErrEOF)) break;
      std::fprintf(stderr, "line %zu: %s\n", lines, line.error().Message().c_str());
      continue;
    }
    ++lines;
    out += line->size();
  }
  ::close(fd);
  return Figures{Now() - start, ThreadCPU() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  int a = 1;
  std::string_view shape = "big";
  if (argc > 1 && (std::string_view(argv[1]) == "big" || std::string_view(argv[1]) == "ordinary" ||
                   std::string_view(argv[1]) == "mixed" || std::string_view(argv[1]) == "real")) {
    shape = argv[1];
    ++a;
  }
  if (argc - a < 1) {
    std::fprintf(stderr, "usage: %s [big|ordinary|mixed|real] FILE [SIZE_MIB [ROUNDS [bytewise]]]\n", argv[0]);
    return 2;
  }
  std::string path = argv[a];
  size_t mib = argc > a + 1 ? std::strtoul(argv[a + 1], nullptr, 10)
                            : (shape == "ordinary" || shape == "real" ? 512
                               : shape == "mixed"  ? 256
                                                   : 1024);
  int rounds = argc > a + 2 ? std::atoi(argv[a + 2]) : 9;
  const bool bytewise = argc > a + 3 && std::string_view(argv[a + 3]) == "bytewise";
  if (!std::filesystem::exists(path)) {
    std::fprintf(stderr, "generating %zu MiB of %s lines into %s\n", mib, std::string(shape).c_str(), path.c_str());
    if (shape == "big") {
      Generate(path, mib << 20);
    } else if (shape == "real") {
      const char* dir = std::getenv("TEXTS");
      WriteRealDay(path, mib << 20, dir != nullptr ? dir : "/tmp/json-bench-corpus-full");
    } else {
      WriteDay(path, mib << 20, shape == "mixed" ? 13 : 11, shape == "mixed");
    }
  }
  double size_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  Cat(path);  // warm the page cache

  // Alternating rounds: cat, grep, compact, full, cat, ... so that a busy moment of the
  // machine falls on all alike; the figures are medians of the rounds, the ratio that of each
  // round's own pair.
  std::vector<double> cat_wall, cat_cpu, grep_cpu, copy_ratio, ratio[2], cpu_ratio[2], grep_ratio[2], wall[2], cpu[2];
  std::vector<double> byte_cpu[2], byte_ratio[2], to_byte[2];
  size_t lines[2] = {0, 0}, out[2] = {0, 0};
  const ef::EventReadMode modes[2] = {ef::EventReadMode::kCompact, ef::EventReadMode::kFull};
  for (int r = 0; r < rounds; ++r) {
    Figures c = Cat(path);
    Figures g = GrepCount(path);
    cat_wall.push_back(c.wall);
    cat_cpu.push_back(c.cpu);
    grep_cpu.push_back(g.cpu);
    size_t copied = 0;
    copy_ratio.push_back(CopyLines(path, copied).cpu / c.cpu);
    for (int m = 0; m < 2; ++m) {
      Figures f = Read(path, modes[m], lines[m], out[m]);
      wall[m].push_back(f.wall);
      cpu[m].push_back(f.cpu);
      ratio[m].push_back(f.wall / c.wall);
      cpu_ratio[m].push_back(f.cpu / c.cpu);
      grep_ratio[m].push_back(f.cpu / g.cpu);
      if (bytewise) {
        size_t bl = 0, bo = 0;
        Figures b = Read(path, modes[m], bl, bo, true);
        if (bl != lines[m] || bo != out[m]) {
          std::fprintf(stderr, "the byte loop read %zu lines, %zu bytes; the reader %zu, %zu\n", bl, bo, lines[m],
                       out[m]);
          return 1;
        }
        byte_cpu[m].push_back(b.cpu);
        byte_ratio[m].push_back(b.cpu / c.cpu);
        to_byte[m].push_back(f.cpu / b.cpu);
      }
    }
  }
  auto range = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  // Compact reading's CPU over full reading's, each round's own pair.
  std::vector<double> compact_to_full;
  for (size_t r = 0; r < cpu[0].size(); ++r) compact_to_full.push_back(cpu[0][r] / cpu[1][r]);
  std::printf("file: %.1f MB, %d rounds (medians)\n", size_mb, rounds);
  std::printf("cat:     %.3f s wall, %.3f s CPU, %.0f MB/s\n", Median(cat_wall), Median(cat_cpu),
              size_mb / Median(cat_wall));
  std::printf("grep -c: %.3f s CPU\n", Median(grep_cpu));
  std::printf("lines copied out (memchr and a string each): CPU ratio to cat %.2f (rounds %.2f..%.2f)\n",
              Median(copy_ratio), range(copy_ratio).first, range(copy_ratio).second);
  for (int m = 0; m < 2; ++m) {
    auto [wlo, whi] = range(ratio[m]);
    auto [clo, chi] = range(cpu_ratio[m]);
    std::printf(
        "%s %zu lines, %.1f KB out: %.3f s wall, %.3f s CPU, %.0f MB/s; wall ratio to cat %.2f (rounds %.2f..%.2f), "
        "CPU ratio to cat %.2f (rounds %.2f..%.2f), to grep -c %.2f\n",
        m == 0 ? "compact:" : "full:   ", lines[m], out[m] / 1e3, Median(wall[m]), Median(cpu[m]),
        size_mb / Median(wall[m]), Median(ratio[m]), wlo, whi, Median(cpu_ratio[m]), clo, chi, Median(grep_ratio[m]));
    if (bytewise) {
      auto [blo, bhi] = range(to_byte[m]);
      std::printf("  byte loop only: %.3f s CPU, CPU ratio to cat %.2f; reader to byte loop %.3f (rounds %.3f..%.3f)\n",
                  Median(byte_cpu[m]), Median(byte_ratio[m]), Median(to_byte[m]), blo, bhi);
    }
  }
  auto [flo, fhi] = range(compact_to_full);
  std::printf("compact to full: CPU ratio %.3f (rounds %.3f..%.3f)\n", Median(compact_to_full), flo, fhi);
  return 0;
}
