// Token counting throughput: prints the token count of a file on the first line and the
// counting throughput in MB per CPU second on the second (vocabulary loading not included; it
// goes to standard error).
//
//   tokencount_bench FILE

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/tokencount/tokenizer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tokencount_bench FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) {
    std::cerr << "tokencount_bench: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string text = buf.str();
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  auto tok = platform::tokencount::Tokenizer::BuiltIn();
  if (!tok.ok()) {
    std::cerr << "tokencount_bench: " << tok.error().Message() << "\n";
    return 1;
  }
  auto t1 = Clock::now();
  std::cerr << "load: " << std::chrono::duration<double, std::milli>(t1 - t0).count() << " ms\n";

  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  int64_t count = (*tok)->Count(text);  // warm-up
  int runs = 0;
  double start = cpu();
  double elapsed = 0;
  do {
    int64_t again = (*tok)->Count(text);
    if (again != count) return 1;
    ++runs;
    elapsed = cpu() - start;
  } while (elapsed < 2.0 || runs < 3);
  double mb = static_cast<double>(text.size()) * runs / 1e6;
  std::printf("%lld\n%.2f\n", static_cast<long long>(count), mb / elapsed);
  return 0;
}
