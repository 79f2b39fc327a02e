// Quoting and parsing JSON strings of real text, one file of pieces per script, in alternating
// rounds of one run, with the thread's CPU time. A piece is written as one JSON string
// (`QuoteString`, HTML escaping on, as records are written) and that string is read back
// (`Parse`). Each file is measured in two shapes: its pieces one by one (catalog messages,
// 5 to 500 bytes), and the pieces joined by newlines into strings of about 4 KiB (tool
// arguments and replies). Prints MB of text per CPU second for each file, shape and direction,
// each file's rate against the first file's (English), and a digest of everything written so
// that two builds can be shown to write the same bytes.
//
//   json_bench ROUNDS FILE...      (each FILE holds pieces separated by NUL bytes)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cpu_time.h"

namespace json = base::json;

namespace {

struct Input {
  std::string name;
  std::vector<std::string> pieces;  // one by one
  std::vector<std::string> joined;  // about 4 KiB each
  size_t bytes = 0;
};

Input Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  Input in;
  in.name = path.substr(path.find_last_of('/') + 1);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) in.pieces.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::string cur;
  for (const std::string& p : in.pieces) {
    in.bytes += p.size();
    if (!cur.empty()) cur += '\n';
    cur += p;
    if (cur.size() >= 4096) in.joined.push_back(std::move(cur)), cur.clear();
  }
  if (!cur.empty()) in.joined.push_back(cur);
  return in;
}

uint64_t Fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

struct Rate {
  double quote = 0, parse = 0;  // MB per CPU second
};

// Repeats the shape until at least `min_bytes` of text went through each direction.
Rate Measure(const std::vector<std::string>& pieces, uint64_t& digest) {
  size_t bytes = 0;
  for (const std::string& p : pieces) bytes += p.size();
  const size_t reps = std::max<size_t>(1, (64u << 20) / std::max<size_t>(bytes, 1));
  std::vector<std::string> quoted(pieces.size());
  double t0 = bench::ThreadCPU();
  for (size_t r = 0; r < reps; ++r) {
    for (size_t i = 0; i < pieces.size(); ++i) quoted[i] = json::QuoteString(pieces[i], true);
  }
  double t1 = bench::ThreadCPU();
  size_t parsed = 0;
  for (size_t r = 0; r < reps; ++r) {
    for (const std::string& q : quoted) {
      base::Result<json::Value> v = json::Parse(q);
      if (!v.ok()) {
        std::fprintf(stderr, "parse failed: %s\n", v.error().Message().c_str());
        std::exit(1);
      }
      parsed += v->as_string().size();
    }
  }
  double t2 = bench::ThreadCPU();
  for (const std::string& q : quoted) digest = Fnv(digest, q);
  if (parsed == 0 && bytes != 0) std::exit(1);
  double mb = static_cast<double>(bytes * reps) / 1e6;
  return {mb / (t1 - t0), mb / (t2 - t1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: json_bench ROUNDS FILE...\n");
    return 2;
  }
  int rounds = std::atoi(argv[1]);
  std::vector<Input> inputs;
  for (int i = 2; i < argc; ++i) inputs.push_back(Load(argv[i]));
  // rates[input][shape] over rounds
  std::vector<std::vector<std::vector<Rate>>> rates(inputs.size(), std::vector<std::vector<Rate>>(2));
  uint64_t digest = 1469598103934665603ULL;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < inputs.size(); ++k) {
      // Alternate the order of the files from round to round.
      size_t i = (r % 2 == 0) ? k : inputs.size() - 1 - k;
      rates[i][0].push_back(Measure(inputs[i].pieces, digest));
      rates[i][1].push_back(Measure(inputs[i].joined, digest));
    }
  }
  auto median = [](const std::vector<Rate>& v, bool quote) {
    std::vector<double> x;
    for (const Rate& r : v) x.push_back(quote ? r.quote : r.parse);
    return bench::Median(x);
  };
  std::printf("%-12s %8s %7s | %9s %9s %6s %6s | %9s %9s %6s %6s\n", "file", "pieces", "MB", "quote1", "parse1",
              "q1/en", "p1/en", "quote4k", "parse4k", "q4/en", "p4/en");
  for (size_t i = 0; i < inputs.size(); ++i) {
    double q1 = median(rates[i][0], true), p1 = median(rates[i][0], false);
    double q4 = median(rates[i][1], true), p4 = median(rates[i][1], false);
    double eq1 = median(rates[0][0], true), ep1 = median(rates[0][0], false);
    double eq4 = median(rates[0][1], true), ep4 = median(rates[0][1], false);
    std::printf("%-12s %8zu %7.2f | %9.0f %9.0f %6.2f %6.2f | %9.0f %9.0f %6.2f %6.2f\n", inputs[i].name.c_str(),
                inputs[i].pieces.size(), static_cast<double>(inputs[i].bytes) / 1e6, q1, p1, q1 / eq1, p1 / ep1, q4,
                p4, q4 / eq4, p4 / ep4);
  }
  std::printf("digest of everything written: %016llx\n", static_cast<unsigned long long>(digest));
  return 0;
}
