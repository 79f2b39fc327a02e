// Token counting throughput: prints the token count of a file on the first line and the
// counting throughput in MB/s on the second (vocabulary loading not included; it goes to
// standard error).
//
//   tokencount_bench FILE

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

  int64_t count = (*tok)->Count(text);  // warm-up
  int runs = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    int64_t again = (*tok)->Count(text);
    if (again != count) return 1;
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 2.0 || runs < 3);
  double mb = static_cast<double>(text.size()) * runs / 1e6;
  std::printf("%lld\n%.2f\n", static_cast<long long>(count), mb / elapsed);
  return 0;
}
