// tarnwick-voice: the speech worker. It reads one JSON request per line on standard input
// (16-bit little-endian mono PCM in Base64 and its sample rate), transcribes it with the
// speech library and writes one JSON reply per line, in order. It knows nothing but its model
// folder.

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/result.h"
#include "base/strings.h"
#include "platform/voiceworker/protocol.h"
#include "tarnwick-voice/sherpa_api.h"

namespace {

using platform::voiceworker::Request;
using platform::voiceworker::Response;

constexpr std::string_view kUsage =
    "Usage of tarnwick-voice:\n"
    "  -model-dir string\n"
    "    \tdirectory containing a sherpa Parakeet model\n";

// Joins prefix, message and line end first, so that the line goes out in one write. The result is
// dropped, as there is nowhere left to report a failure.
void Log(std::string_view message) {
  std::string line = "tarnwick-voice: " + std::string(message) + "\n";
  (void)!::write(2, line.data(), line.size());
}

// Ends with status 1 through _exit, which runs no exit handlers or static destructors.
[[noreturn]] void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

// Entry points of the speech library, null until LoadLibrary fills them. It returns a Library only
// when all of them were found, so callers need not test the pointers.
struct Library {
  SherpaOnnxCreateOfflineRecognizerFn create_recognizer = nullptr;
  SherpaOnnxDestroyOfflineRecognizerFn destroy_recognizer = nullptr;
  SherpaOnnxCreateOfflineStreamFn create_stream = nullptr;
  SherpaOnnxDestroyOfflineStreamFn destroy_stream = nullptr;
  SherpaOnnxAcceptWaveformOfflineFn accept_waveform = nullptr;
  SherpaOnnxDecodeOfflineStreamFn decode = nullptr;
  SherpaOnnxGetOfflineStreamResultFn get_result = nullptr;
  SherpaOnnxDestroyOfflineRecognizerResultFn destroy_result = nullptr;
};

// The library beside the program (lib/, through the run-time search path) or in the loader's
// usual places.
base::Result<Library> LoadLibrary() {
  // RTLD_NOW makes unresolved symbols fail here instead of at the first call. The handle is not
  // closed, so the function pointers stay valid until the process ends.
  void* h = ::dlopen("libsherpa-onnx-c-api.so", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return base::Errorf("load speech library: {}", ::dlerror());
  Library lib;
  base::Error missing;
  // Casts the address to the type of the member passed in, so each line below needs only the
  // member and its name. The first missing symbol is the one reported.
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    if (fn == nullptr && !missing) missing = base::Errorf("load speech library: no symbol {}", name);
  };
  sym(lib.create_recognizer, "SherpaOnnxCreateOfflineRecognizer");
  sym(lib.destroy_recognizer, "SherpaOnnxDestroyOfflineRecognizer");
  sym(lib.create_stream, "SherpaOnnxCreateOfflineStream");
  sym(lib.destroy_stream, "SherpaOnnxDestroyOfflineStream");
  sym(lib.accept_waveform, "SherpaOnnxAcceptWaveformOffline");
  sym(lib.decode, "SherpaOnnxDecodeOfflineStream");
  sym(lib.get_result, "SherpaOnnxGetOfflineStreamResult");
  sym(lib.destroy_result, "SherpaOnnxDestroyOfflineRecognizerResult");
  if (missing) return missing;
  return lib;
}

struct Recognizer {
  Library lib;
  const SherpaOnnxOfflineRecognizer* handle = nullptr;
};

// The order is fixed: OpenRecognizer uses positions 0 to 3 as encoder, decoder, joiner and tokens.
// It is also the order in which missing files are reported.
constexpr const char* kModelFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"};

// Checks the model files before loading the library, so a bad folder is reported by file name even
// when the library is missing too.
base::Result<Recognizer> OpenRecognizer(const std::string& dir) {
  std::string paths[4];
  for (int i = 0; i < 4; ++i) {
    paths[i] = dir + "/" + kModelFiles[i];
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(paths[i].c_str(), &st) != 0) {
      return base::Errorf("model file {}: {}", kModelFiles[i], base::Errno("stat", paths[i], errno));
    }
    if (!S_ISREG(st.st_mode)) return base::Errorf("model file {}: not a regular file", kModelFiles[i]);
  }
  Recognizer r;
  r.lib = TRY(LoadLibrary());
  std::vector<unsigned char> block(kSherpaConfigBlockBytes, 0);
  auto* config = reinterpret_cast<SherpaOnnxOfflineRecognizerConfigHead*>(block.data());
  config->feat_config.sample_rate = 16000;
  config->feat_config.feature_dim = 80;
  // The configuration holds bare pointers into the local paths, so paths must outlive the create
  // call below and must not change before it.
  config->model_config.transducer.encoder = paths[0].c_str();
  config->model_config.transducer.decoder = paths[1].c_str();
  config->model_config.transducer.joiner = paths[2].c_str();
  config->model_config.tokens = paths[3].c_str();
  config->model_config.num_threads = 2;
  config->model_config.provider = "cpu";
  config->model_config.model_type = "nemo_transducer";
  // The decoding method is left zero: the library's default is greedy search.
  // The library throws, through its C interface, when a model file is no model (ONNX Runtime
  // cannot parse it); that is the same refusal as no recognizer, not an abort.
  try {
    r.handle = r.lib.create_recognizer(block.data());
  } catch (...) {
    r.handle = nullptr;
  }
  if (r.handle == nullptr) return base::Error::New("create sherpa recognizer");
  return r;
}

// Raises quiet speech so that its loudest sample reaches 0.6 of full scale, by at most 50.
void Normalize(std::vector<float>& samples, int32_t peak) {
  float level = static_cast<float>(peak) * (1.0f / 32768.0f);
  // Guards the division below against a silent input.
  if (level <= 0) return;
  float gain = std::min(0.6f / level, 50.0f);
  // Loud speech is left as it is, not turned down: peak 19661 is just over 0.6 and unchanged,
  // 19660 is just under and raised by a hair.
  if (level >= 0.6f) return;
  for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

// Turns one request into text. The rate is checked before the audio is decoded, so a request wrong
// in both ways reports the rate. Empty or near-silent audio is a success with empty text. The
// recognizer is shared by all requests, while each call creates and destroys its own stream.
base::Result<std::string> Transcribe(const Recognizer& r, const std::string& pcm_base64, int64_t sample_rate) {
  if (sample_rate < 1) return base::Error::New("sampleRate must be positive");
  std::optional<std::string> pcm = base::Base64Decode(pcm_base64);
  if (!pcm) return base::Error::New("decode PCM: illegal base64 data");
  if (pcm->size() % 2 != 0) return base::Error::New("PCM16 payload has an odd byte count");
  if (pcm->empty()) return std::string();
  std::vector<float> samples(pcm->size() / 2);
  int32_t peak = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Puts the low byte first. Going through unsigned char stops a byte of 0x80 or more from
    // spreading its sign into the other half: D4 FE gives 0xFED4, which is -300.
    auto s = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>((*pcm)[2 * i])) |
                                  static_cast<uint16_t>(static_cast<unsigned char>((*pcm)[2 * i + 1]) << 8));
    samples[i] = static_cast<float>(s) * (1.0f / 32768.0f);
    // Widened before abs because -32768 has no positive 16-bit counterpart; its peak is 32768.
    peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
  }
  // Below 300, about 0.9 percent of full scale, the audio counts as silence and the library is not
  // called.
  if (peak < 300) return std::string();
  Normalize(samples, peak);
  const SherpaOnnxOfflineStream* stream = r.lib.create_stream(r.handle);
  if (stream == nullptr) return base::Error::New("create sherpa stream");
  // Samples are not resampled here; the library is told the request's own rate.
  r.lib.accept_waveform(stream, static_cast<int32_t>(sample_rate), samples.data(),
                        static_cast<int32_t>(samples.size()));
  r.lib.decode(r.handle, stream);
  std::string text;
  // A null result or null text ends as empty text, not as an error. The text is copied before the
  // result is destroyed, and the result goes before its stream.
  if (const SherpaOnnxOfflineRecognizerResult* result = r.lib.get_result(stream)) {
    if (result->text != nullptr) text = std::string(base::strings::TrimSpace(result->text));
    r.lib.destroy_result(result);
  }
  r.lib.destroy_stream(stream);
  return text;
}

// Sends one reply as one line. JSON escapes line ends inside the text, so the only raw "\n" is the
// one added here, and the parent can split on it.
void WriteResponse(const std::string& text, const std::string& error) {
  std::string line = base::json::Marshal(Response{.text = text, .error = error}).value();
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    // A pipe may take only part of a long line, so the rest is sent in further rounds. With
    // SIGPIPE ignored in main, a parent that has gone shows up as a failed write and ends the
    // worker with status 1.
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fatal(fmt::format("write parent: {}", base::Errno("write", "/dev/stdout", errno)));
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Lines of standard input, the line end included within the limit; a "\r" before "\n" is
// dropped and a last line without "\n" still counts.
class LineReader {
 public:
  // False at the end of input; `err` is set when reading failed.
  bool Next(std::string& line, base::Error& err) {
    for (;;) {
      // The part before scanned_ is known to hold no "\n", so a long line that arrives in many
      // reads is not searched again from its start.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        // What follows the line end stays buffered for the next call and has not been searched
        // yet.
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buf_.size();
      if (eof_) {
        // Nothing left after the last line end: input is finished, with no extra empty line.
        if (buf_.empty()) return false;
        line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Reached only when the full buffer holds no line end, so a line whose "\n" is the last
      // permitted byte has already been returned above.
      if (buf_.size() >= platform::voiceworker::kMaxLineBytes) {
        err = base::Error::New("token too long");
        return false;
      }
      // Reads at least 64 KiB and otherwise doubles the buffer, cut so that it cannot pass the
      // limit: 65536 bytes held means room for 65536 more.
      size_t room = std::min(std::max<size_t>(buf_.size(), 65536), platform::voiceworker::kMaxLineBytes - buf_.size());
      size_t old = buf_.size();
      buf_.resize(old + room);
      ssize_t n = ::read(0, buf_.data() + old, room);
      if (n < 0 && errno == EINTR) {
        buf_.resize(old);
        continue;
      }
      if (n < 0) {
        buf_.resize(old);
        err = base::Errno("read", "/dev/stdin", errno);
        return false;
      }
      buf_.resize(old + static_cast<size_t>(n));
      // The next round then hands out any unfinished last line.
      if (n == 0) eof_ = true;
    }
  }

 private:
  // Bytes read but not yet returned; they start at the beginning of a line.
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// "-model-dir DIR", "--model-dir=DIR" and the like. Exits on help and on bad options.
std::string ParseArgs(int argc, char** argv) {
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    // A lone "-" also ends the options, being shorter than two characters.
    if (a.size() < 2 || a[0] != '-') break;  // options end at the first other argument
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    // "--model-dir=/m" gives name "model-dir" and value "/m". "--model-dir=" gives a value that is
    // present but empty, so no further argument is taken and main refuses the empty folder.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      (void)!::write(2, kUsage.data(), kUsage.size());
      ::_exit(0);
    }
    if (name != "model-dir") {
      std::string msg = fmt::format("flag provided but not defined: -{}\n{}", name, kUsage);
      (void)!::write(2, msg.data(), msg.size());
      ::_exit(2);
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::string msg = fmt::format("flag needs an argument: -{}\n{}", name, kUsage);
        (void)!::write(2, msg.data(), msg.size());
        ::_exit(2);
      }
      // Takes the next argument whatever it looks like, even one that starts with a dash. If the
      // option is repeated, the last value wins.
      value = argv[++i];
    }
    dir = std::string(*value);
  }
  return dir;
}

}  // namespace

// The recognizer is opened once, before any input is read, so a start that fails answers no
// request. Status is 0 at the end of input, 1 for a fatal error and 2 for bad options.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string dir = ParseArgs(argc, argv);
  if (dir.empty()) Fatal("--model-dir is required");
  auto recognizer = OpenRecognizer(dir);
  if (!recognizer.ok()) Fatal(recognizer.error().Message());
  LineReader reader;
  std::string line;
  base::Error read_err;
  while (reader.Next(line, read_err)) {
    Request req;
    if (base::Error err = base::json::Unmarshal(line, req)) {
      // A line that cannot be decoded still gets its reply; skipping it would shift the later
      // replies against their requests.
      WriteResponse("", fmt::format("decode request: {}", err));
      continue;
    }
    auto text = Transcribe(*recognizer, req.pcm_base64, req.sample_rate);
    if (!text.ok()) {
      WriteResponse("", text.error().Message());
    } else {
      WriteResponse(*text, "");
    }
  }
  // A read failure or an overlong line is logged, yet the worker still cleans up and exits with 0.
  if (read_err) Log(fmt::format("read parent: {}", read_err));
  recognizer->lib.destroy_recognizer(recognizer->handle);
  return 0;
}
