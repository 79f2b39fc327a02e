// A stand-in for the speech library with the same C symbols, for the worker's tests. It appends
// every waveform it receives (float samples) to the file FAKE_SHERPA_RECORD and answers with
// FAKE_SHERPA_TEXT; FAKE_SHERPA_NO_RECOGNIZER and FAKE_SHERPA_NO_STREAM make creation fail.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarnwick-voice/sherpa_api.h"

namespace {
// One stream's state. result.text is null until decoding and then points into text, so the two
// must live and die together.
struct FakeStream {
  SherpaOnnxOfflineRecognizerResult result{nullptr};
  std::string text;
};
// Only its address matters: it serves as a handle that is not null and is not read through.
int recognizer_token;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const void* config) {
  // Tested first, so a refused creation leaves no configuration file behind.
  if (std::getenv("FAKE_SHERPA_NO_RECOGNIZER") != nullptr) return nullptr;
  const auto* c = static_cast<const SherpaOnnxOfflineRecognizerConfigHead*>(config);
  if (const char* path = std::getenv("FAKE_SHERPA_CONFIG")) {
    // Mode "w" replaces the file, so it shows the latest start only. The strings are printed
    // during the call, while the caller's pointers are still valid.
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%d %d %s %s %s %s %d %s %s\n", c->feat_config.sample_rate, c->feat_config.feature_dim,
                   c->model_config.transducer.encoder, c->model_config.transducer.decoder,
                   c->model_config.transducer.joiner, c->model_config.tokens, c->model_config.num_threads,
                   c->model_config.provider, c->model_config.model_type);
      std::fclose(f);
    }
  }
  return reinterpret_cast<const SherpaOnnxOfflineRecognizer*>(&recognizer_token);
}

// Nothing to free: the handle is the address of a static variable.
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer*) {}

__attribute__((visibility("default"))) const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer*) {
  if (std::getenv("FAKE_SHERPA_NO_STREAM") != nullptr) return nullptr;
  return reinterpret_cast<const SherpaOnnxOfflineStream*>(new FakeStream);
}

// Casts back to the type that was allocated, so that delete runs the right destructor.
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* s) {
  delete reinterpret_cast<const FakeStream*>(s);
}

__attribute__((visibility("default"))) void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream*,
                                                                            int32_t sample_rate, const float* samples,
                                                                            int32_t n) {
  // Appends the rate, the sample count and then the floats, all in host byte order: two samples
  // take 4 + 4 + 8 = 16 bytes. Appending keeps the waveforms in the order they arrived.
  if (const char* path = std::getenv("FAKE_SHERPA_RECORD")) {
    if (FILE* f = std::fopen(path, "ab")) {
      std::fwrite(&sample_rate, sizeof sample_rate, 1, f);
      std::fwrite(&n, sizeof n, 1, f);
      std::fwrite(samples, sizeof(float), static_cast<size_t>(n), f);
      std::fclose(f);
    }
  }
}

__attribute__((visibility("default"))) void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer*,
                                                                          const SherpaOnnxOfflineStream* s) {
  // The C interface passes the stream as const, but the text has to be stored in it. The object
  // was created without const, so writing to it is allowed.
  auto* fs = const_cast<FakeStream*>(reinterpret_cast<const FakeStream*>(s));
  const char* text = std::getenv("FAKE_SHERPA_TEXT");
  // The default text has blanks and a line end around it, which shows whether the worker trims.
  fs->text = text != nullptr ? text : "  canned words \n";
  // Taken after the assignment, which may move the string's buffer.
  fs->result.text = fs->text.c_str();
}

__attribute__((visibility("default"))) const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(
    const SherpaOnnxOfflineStream* s) {
  // Points into the stream and is valid until the stream is destroyed, which is why destroying a
  // result does nothing.
  return &reinterpret_cast<const FakeStream*>(s)->result;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineRecognizerResult(
    const SherpaOnnxOfflineRecognizerResult*) {}

}  // extern "C"
