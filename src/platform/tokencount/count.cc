/*
 * Counts tokens with a vocabulary loaded on demand, falling back to a byte estimate. The free
 * Count shares one process-wide Counter, whose loader is Tokenizer::BuiltIn.
 */
#include "platform/tokencount/count.h"

#include "base/log.h"
#include "base/no_destructor.h"
#include "platform/tokencount/tokencount.h"
#include "platform/tokencount/vocab_blob.h"

namespace platform::tokencount {

int64_t Counter::Count(std::string_view text) {
  if (text.empty()) return 0;
  // A loader that returns an error still completes the call, so it is not retried.
  std::call_once(once_, [this] {
    base::Result<std::unique_ptr<Tokenizer>> loaded = loader_();
    if (loaded.ok()) {
      tokenizer_ = std::move(loaded).release_value();
    } else {
      base::log::Printf("tokencount: load o200k_base: {}", loaded.error().Message());
    }
  });
  // Needs no lock: call_once makes the finished load visible to each caller.
  if (!tokenizer_) return Estimate(text);
  return tokenizer_->Count(text);
}

base::Result<std::unique_ptr<Tokenizer>> Tokenizer::BuiltIn() {
  std::string_view blob = EmbeddedVocabulary();
  if (blob.empty()) return base::Error::New("vocabulary not built into this program");
  return FromBlob(blob);
}

int64_t Count(std::string_view text) {
  static base::NoDestructor<Counter> counter(&Tokenizer::BuiltIn);
  return counter->Count(text);
}

}  // namespace platform::tokencount
