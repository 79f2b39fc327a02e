#pragma once
// The lazily loaded counter behind Count, with its loader injectable for tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "platform/tokencount/tokenizer.h"

namespace platform::tokencount {

class Counter {
 public:
  using Loader = std::function<base::Result<std::unique_ptr<Tokenizer>>()>;
  explicit Counter(Loader loader) : loader_(std::move(loader)) {}

  // Loads on the first non-empty text (exactly once; concurrent callers wait for it). A failed
  // load is logged once as "tokencount: load o200k_base: <error>" and every later count is
  // the byte estimate.
  int64_t Count(std::string_view text);
  // The byte estimate: one token per started group of four bytes.
  static int64_t Estimate(std::string_view text) { return (static_cast<int64_t>(text.size()) + 3) / 4; }

 private:
  Loader loader_;
  std::once_flag once_;
  std::unique_ptr<Tokenizer> tokenizer_;  // set once under once_, then read-only
};

}  // namespace platform::tokencount
