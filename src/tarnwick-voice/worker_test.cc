// The speech worker program itself: on a stand-in speech library put in lib/ beside a copy of
// the program (so the run-time search path is what finds it), which can fail as the real one
// rarely does and records what it was handed; and on the real library with a tiny real model.

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/base64.h"
#include "base/format.h"
#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/temp_dir.h"
#include "platform/voiceworker/testing/recorded.h"
#include "platform/voiceworker/testing/tiny_model.h"

namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How a worker run ended. A code of -1 means that the program could not be run at all.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Encodes samples low byte first, as the worker expects them: -300 becomes D4 FE.
std::string Pcm(const std::vector<int16_t>& samples) {
  std::string out;
  for (int16_t s : samples) {
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

// Has no line end; callers add "\n", or leave it out to test an unfinished last line.
std::string RequestLine(const std::vector<int16_t>& samples, int rate = 16000) {
  return R"({"pcmBase64":")" + base::Base64Encode(Pcm(samples)) + R"(","sampleRate":)" + std::to_string(rate) + "}";
}

// The worker at `path` with `args`, its standard input `input` and `env` besides PATH, to its end.
Outcome RunWorker(const std::string& path, std::vector<std::string> args, std::string input,
                  std::vector<std::string> env) {
  base::process::Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  cmd.stdin_mode = base::process::Stdio::Bytes(std::move(input));
  cmd.stdout_mode = base::process::Stdio::Capture(1 << 20);
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 20);
  auto run = base::process::Run(base::Context::Background(), std::move(cmd));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return an Outcome.
  EXPECT_TRUE(run.ok());
  if (!run.ok()) return {};
  return {run->status.code(), run->stdout_capture.data, run->stderr_capture.data};
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("bin/lib"));
    fs::copy_file(base::testing::BuildPath("src/tarnwick-voice/tarnwick-voice"), worker_);
    // Copied under the real library's file name, the one the worker asks the loader for.
    fs::copy_file(base::testing::BuildPath("src/tarnwick-voice/libtw_fake_sherpa.so"),
                  dir_.Join("bin/lib/libsherpa-onnx-c-api.so"));
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
      WriteFileOrDie(model_ + "/" + f, "x");
    }
  }

  Outcome Start(std::vector<std::string> args, std::string input, std::vector<std::string> env = {}) {
    env.insert(env.begin(), {"FAKE_SHERPA_RECORD=" + record_, "FAKE_SHERPA_CONFIG=" + dir_.Join("config")});
    return RunWorker(worker_, std::move(args), std::move(input), std::move(env));
  }
  Outcome Serve(const std::string& input, std::vector<std::string> env = {}) {
    return Start({"--model-dir", model_}, input, std::move(env));
  }

  // The waveforms the library received: rate and samples of each.
  std::vector<std::pair<int32_t, std::vector<float>>> Received() {
    // The record file is appended to, so this covers every run of the current test, not just the
    // last one.
    return platform::voiceworker::testing::RecordedWaveforms(record_);
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // order of declaration.
  TempDir dir_;
  std::string worker_ = dir_.Join("bin/tarnwick-voice");
  std::string model_ = dir_.Join("model");
  std::string record_ = dir_.Join("record");
};

TEST_F(WorkerTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Help exits with 0, a bad option with 2, and a missing or empty folder with 1, since that is
  // found only after parsing.
  for (const Case& c : std::vector<Case>{
           {{"-h"}, 0, "directory containing a sherpa Parakeet model"},
           {{"--help"}, 0, "-model-dir string"},
           {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
           {{"-model-dir"}, 2, "flag needs an argument: -model-dir"},
           {{}, 1, "tarnwick-voice: --model-dir is required\n"},
           {{"--model-dir="}, 1, "tarnwick-voice: --model-dir is required\n"},
       }) {
    Outcome r = Start(c.args, "");
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // Every spelling of the option reaches the library's configuration.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-model-dir", model_}, std::vector<std::string>{"--model-dir=" + model_}}) {
    // Empty input lets the worker start, open the recognizer and leave with 0. The configuration
    // file is rewritten at each start, so each round checks its own spelling.
    EXPECT_EQ(Start(args, "").code, 0);
    EXPECT_EQ(base::testing::ReadFileOrDie(dir_.Join("config")),
              fmt::format("16000 80 {0}/encoder.int8.onnx {0}/decoder.int8.onnx {0}/joiner.int8.onnx "
                          "{0}/tokens.txt 2 cpu nemo_transducer\n",
                          model_));
  }
}

TEST_F(WorkerTest, FatalStarts) {
  fs::remove(model_ + "/joiner.int8.onnx");
  // A folder in place of the file passes the existence check and fails only the test for a regular
  // file.
  fs::create_directory(model_ + "/joiner.int8.onnx");
  Outcome r = Serve("");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tarnwick-voice: model file joiner.int8.onnx: not a regular file\n");
  // Now joiner and encoder are both missing, and the message must name the encoder, which is
  // checked first.
  fs::remove(model_ + "/joiner.int8.onnx");
  fs::remove(model_ + "/encoder.int8.onnx");
  r = Serve("");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("tarnwick-voice: model file encoder.int8.onnx: "));
  EXPECT_THAT(r.err, HasSubstr("no such file or directory"));
  // Both files must be back, or the file check would fail before the library is asked for a
  // recognizer.
  WriteFileOrDie(model_ + "/encoder.int8.onnx", "x");
  WriteFileOrDie(model_ + "/joiner.int8.onnx", "x");
  r = Serve("", {"FAKE_SHERPA_NO_RECOGNIZER=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tarnwick-voice: create sherpa recognizer\n");
  // The model folder is whole again, so the failure can only come from loading the library.
  fs::remove(dir_.Join("bin/lib/libsherpa-onnx-c-api.so"));
  r = Serve("");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("tarnwick-voice: load speech library: libsherpa-onnx-c-api.so: "));
}

TEST_F(WorkerTest, AnswersEveryLineInOrder) {
  struct Line {
    std::string in;
    std::string out;  // the whole reply, or its start when it ends in "..."
  };
  // The fourth line is wrong in both rate and Base64 and must report the rate. "AAAA" decodes to
  // three bytes, an odd count. Peak 299 is silence and peak 300 is speech, measured on the
  // absolute value. 19660 and 19661 lie on either side of 0.6 of full scale.
  const std::vector<Line> lines = {
      {"", R"({"error":"decode request: unexpected end of JSON input"})"},
      {"not json", R"({"error":"decode request: invalid character...)"},
      {R"({"sampleRate":1.5})", R"({"error":"decode request: ...)"},
      {R"({"sampleRate":0,"pcmBase64":"**"})", R"({"error":"sampleRate must be positive"})"},
      {"{}", R"({"error":"sampleRate must be positive"})"},
      {R"({"sampleRate":16000})", "{}"},
      {R"({"sampleRate":16000,"pcmBase64":"a*=="})", R"({"error":"decode PCM: illegal base64 data"})"},
      {R"({"sampleRate":16000,"pcmBase64":"AAAA"})", R"({"error":"PCM16 payload has an odd byte count"})"},
      {RequestLine({10, -299, 299}), "{}"},
      {RequestLine({10, -300}) + "\r", R"({"text":"canned words"})"},
      {RequestLine({1000, 19660}, 8000), R"({"text":"canned words"})"},
      {RequestLine({-32768, 19661}), R"({"text":"canned words"})"},
  };
  std::string input;
  for (const Line& l : lines) input += l.in + "\n";
  input += RequestLine({5000});  // a last line without a line end still counts
  Outcome r = Serve(input);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> replies;
  for (size_t start = 0; start < r.out.size();) {
    size_t nl = r.out.find('\n', start);
    replies.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  // One reply for each line and one for the unfinished last line. ASSERT, because the loop below
  // indexes replies by line.
  ASSERT_EQ(replies.size(), lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].out.ends_with("...")) {
      // Cuts the three dots off and compares only the start, as the rest is the JSON parser's own
      // wording.
      EXPECT_THAT(replies[i], StartsWith(lines[i].out.substr(0, lines[i].out.size() - 3))) << i;
    } else {
      EXPECT_EQ(replies[i], lines[i].out) << i;
    }
  }
  // The library saw the four loud requests only, each gained as the level asks.
  auto got = Received();
  // Three of the listed lines, with peaks of 300, 19660 and 32768, and the last line with 5000.
  // Refused and silent requests leave no record.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].first, 16000);
  EXPECT_FLOAT_EQ(got[0].second[1], -300.0f / 32768 * 50);  // peak 300: the cap of 50
  EXPECT_EQ(got[1].first, 8000);
  // About 1.00004, so the next check makes sure that this case really goes through the gain and
  // not past it.
  float gain = 0.6f / (19660.0f / 32768);
  EXPECT_GT(gain, 1.0f);
  EXPECT_FLOAT_EQ(got[1].second[0], 1000.0f / 32768 * gain);
  EXPECT_FLOAT_EQ(got[2].second[0], -1.0f);  // -32768 is a peak of 32768: unchanged
  EXPECT_FLOAT_EQ(got[2].second[1], 19661.0f / 32768);
  // The peak itself comes out at 0.6 of full scale, with a gain of about 3.93.
  EXPECT_FLOAT_EQ(got[3].second[0], 5000.0f / 32768 * (0.6f / (5000.0f / 32768)));
  for (const auto& [rate, samples] : got) {
    for (float s : samples) EXPECT_LE(std::fabs(s), 1.0f);
  }
}

TEST_F(WorkerTest, RepliesOfTheLibrary) {
  struct Case {
    std::vector<std::string> env;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{"FAKE_SHERPA_TEXT= \n "}, "{}\n"},
           {{"FAKE_SHERPA_TEXT=<a & b>"},
            R"({"text":"\u003ca \u0026 b\u003e"})"
            "\n"},
           {{"FAKE_SHERPA_NO_STREAM=1"},
            R"({"error":"create sherpa stream"})"
            "\n"},
       }) {
    Outcome r = Serve(RequestLine({4000}) + "\n", c.env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(WorkerTest, ALineOverTheLimitEndsTheWorkerQuietly) {
  // The limit counts the line end: 16 MiB of text and its "\n" is one byte too many.
  std::string input = RequestLine({4000}) + "\n" + std::string((16 << 20), 'x') + "\n" + RequestLine({4000}) + "\n";
  Outcome r = Serve(input);
  EXPECT_EQ(r.code, 0);
  // Only the request before the long line is answered. The reader stops at the long line, so the
  // valid request after it gets no reply.
  EXPECT_EQ(r.out, R"({"text":"canned words"})"
                   "\n");
  EXPECT_THAT(r.err, StartsWith("tarnwick-voice: read parent: "));
}

// The worker as the application runs it: the build's program, the real library beside it and
// a model the library loads, made by tools/testing/tiny_speech_model.py.
class RealWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so these tests are left out where
    // the real library cannot be used.
    if (auto why = platform::voiceworker::testing::RealLibrarySkipReason()) GTEST_SKIP() << *why;
    auto archive = platform::voiceworker::testing::TinyModelArchive("tiny-model");
    ASSERT_TRUE(archive.ok()) << archive.error().Message();
    WriteFileOrDie(dir_.Join("model.tar.bz2"), *archive);
    base::process::Command tar;
    tar.path = "/bin/tar";
    tar.args = {"-xjf", dir_.Join("model.tar.bz2"), "-C", dir_.path()};
    tar.stderr_mode = base::process::Stdio::Capture(1 << 16);
    auto run = base::process::Run(base::Context::Background(), std::move(tar));
    // Two sorts of failure are told apart: tar ran and complained, shown by its error output, or
    // it could not be run at all.
    ASSERT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->stderr_capture.data : run.error().Message());
  }

  // An empty model means the one unpacked in SetUp; another folder can be named to test a damaged
  // copy.
  Outcome Serve(std::string input, const std::string& model = "") {
    return RunWorker(platform::voiceworker::testing::RealWorkerPath(), {"--model-dir", model.empty() ? model_ : model},
                     std::move(input), {});
  }

  TempDir dir_;
  std::string model_ = dir_.Join("tiny-model");
};

// A second of a tone, as loud as `peak`.
std::vector<int16_t> Tone(double peak) {
  // 16000 samples are one second at RequestLine's default rate.
  std::vector<int16_t> s(16000);
  // Rounding matters for Tone(300): a value such as 299.9 becomes 300 and passes the silence
  // limit, while cutting off the fraction would leave 299 and no speech.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(std::lround(peak * std::sin(i * 0.1728)));
  return s;
}

TEST_F(RealWorkerTest, TranscribesAndAnswersEveryLineInOrder) {
  const std::string heard = std::string(R"({"text":")") + platform::voiceworker::testing::kTinyModelText + R"("})";
  // Good, broken and silent requests are mixed so that an error in one is seen not to disturb the
  // next. Tone(299) and Tone(300) sit on either side of the silence limit.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {RequestLine(Tone(12000)), heard},
      {R"({"sampleRate":16000,"pcmBase64":"a*=="})", R"({"error":"decode PCM: illegal base64 data"})"},
      {R"({"sampleRate":0,"pcmBase64":"AAAA"})", R"({"error":"sampleRate must be positive"})"},
      {"", R"({"error":"decode request: unexpected end of JSON input"})"},
      {R"({"sampleRate":16000})", "{}"},
      {RequestLine(Tone(299)), "{}"},   // as quiet as silence: the library is not asked
      {RequestLine(Tone(300)), heard},  // quiet speech, raised fifty times
  };
  std::string input;
  for (const auto& [in, out] : lines) input += in + "\n";
  Outcome r = Serve(input);
  EXPECT_EQ(r.code, 0) << r.err;
  std::string want;
  for (const auto& [in, out] : lines) want += out + "\n";
  // Compares the whole output at once, so a missing, extra or misplaced reply fails as well as a
  // wrong one.
  EXPECT_EQ(r.out, want);
}

TEST_F(RealWorkerTest, ABrokenModelFolderDoesNotStart) {
  // A model file that is no model: the library throws rather than returning no recognizer.
  const std::string garbled = dir_.Join("garbled");
  // Works on a copy, as the unpacked model is needed intact for the second half.
  fs::copy(model_, garbled);
  // Still a regular file, so the worker's own check passes and the refusal comes from creating the
  // recognizer.
  WriteFileOrDie(garbled + "/encoder.int8.onnx", "not a model");
  Outcome r = Serve(RequestLine(Tone(12000)) + "\n", garbled);
  EXPECT_EQ(r.code, 1);
  // A request is waiting on the input, but it gets no reply because the recognizer is opened
  // before the first line is read.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarnwick-voice: create sherpa recognizer\n");

  // The last of the files checked, so the other three must have passed before this one is
  // reported.
  fs::remove(model_ + "/tokens.txt");
  r = Serve(RequestLine(Tone(12000)) + "\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tarnwick-voice: model file tokens.txt: stat " + model_ + "/tokens.txt: no such file or directory\n");
}

}  // namespace
