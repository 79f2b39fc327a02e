#pragma once
// The part of the speech library's C interface (libsherpa-onnx-c-api.so) that the worker calls,
// declared here from the library's documented C API. The library is loaded at run time, so the
// worker builds without it and says clearly when it is missing.
//
// Only the leading members of the configuration records are declared: the worker sets nothing
// behind them, and the library reads a member that is zero as its default (greedy search among
// them). The records are therefore always placed at the start of a larger zeroed block, so that
// members a newer library adds behind them read as zero too.

#include <cstdint>

extern "C" {

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

struct SherpaOnnxOfflineRecognizerResult {
  const char* text;
  // further members are not read
};

struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

// The leading members of SherpaOnnxOfflineModelConfig.
struct SherpaOnnxOfflineModelConfigHead {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
};

// The leading members of SherpaOnnxOfflineRecognizerConfig.
struct SherpaOnnxOfflineRecognizerConfigHead {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfigHead model_config;
};

using SherpaOnnxCreateOfflineRecognizerFn = const SherpaOnnxOfflineRecognizer* (*)(const void* config);
using SherpaOnnxDestroyOfflineRecognizerFn = void (*)(const SherpaOnnxOfflineRecognizer*);
using SherpaOnnxCreateOfflineStreamFn = const SherpaOnnxOfflineStream* (*)(const SherpaOnnxOfflineRecognizer*);
using SherpaOnnxDestroyOfflineStreamFn = void (*)(const SherpaOnnxOfflineStream*);
using SherpaOnnxAcceptWaveformOfflineFn = void (*)(const SherpaOnnxOfflineStream*, int32_t sample_rate,
                                                   const float* samples, int32_t n);
using SherpaOnnxDecodeOfflineStreamFn = void (*)(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream*);
using SherpaOnnxGetOfflineStreamResultFn = const SherpaOnnxOfflineRecognizerResult* (*)(const SherpaOnnxOfflineStream*);
using SherpaOnnxDestroyOfflineRecognizerResultFn = void (*)(const SherpaOnnxOfflineRecognizerResult*);

}  // extern "C"

// Room for the whole configuration record of any library version the worker may meet.
inline constexpr size_t kSherpaConfigBlockBytes = 64 << 10;
