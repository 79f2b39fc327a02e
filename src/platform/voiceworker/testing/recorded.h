#pragma once
// What the stand-in speech library of the worker's tests (src/tarnwick-voice/testing) recorded:
// every waveform it was handed, as its sample rate (int32), its sample count (int32) and the
// float samples, one after another in the file FAKE_SHERPA_RECORD names.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"

namespace platform::voiceworker::testing {

// The waveforms in the record `path`, in the order received: (sample rate, samples). None when
// the file is missing; a cut last record is left out.
inline std::vector<std::pair<int32_t, std::vector<float>>> RecordedWaveforms(const std::string& path) {
  std::vector<std::pair<int32_t, std::vector<float>>> out;
  if (!std::filesystem::exists(path)) return out;
  std::string data = base::testing::ReadFileOrDie(path);
  size_t at = 0;
  while (at + 8 <= data.size()) {
    int32_t rate = 0, n = 0;
    std::memcpy(&rate, data.data() + at, 4);
    std::memcpy(&n, data.data() + at + 4, 4);
    at += 8;
    if (n < 0 || at + static_cast<size_t>(n) * sizeof(float) > data.size()) break;
    std::vector<float> s(static_cast<size_t>(n));
    std::memcpy(s.data(), data.data() + at, s.size() * sizeof(float));
    at += s.size() * sizeof(float);
    out.emplace_back(rate, std::move(s));
  }
  return out;
}

}  // namespace platform::voiceworker::testing
