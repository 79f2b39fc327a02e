#pragma once
// The real speech library with a real model, for tests: the library the build lays in lib/
// beside the worker (from the npm package sherpa-onnx-linux-x64), and a tiny transducer that
// tools/testing/tiny_speech_model.py writes at test time (python3 with onnx and numpy), whose
// greedy decoding of any sound is kTinyModelText.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process/process.h"
#include "base/result.h"
#include "base/testing/build_paths.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"

namespace platform::voiceworker::testing {

inline constexpr char kTinyModelText[] = "hello world";

// An interpreter that imports onnx and numpy: Debian's own first (a version manager's shim on
// the PATH may lack them, and costs seconds per start), else the one on the PATH.
inline const std::optional<std::string>& ModelPython() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    std::vector<std::string> candidates = {"/usr/bin/python3"};
    if (auto on_path = base::process::LookPath("python3"); on_path.ok()) candidates.push_back(*on_path);
    for (const std::string& python : candidates) {
      if (!std::filesystem::exists(python)) continue;
      base::process::Command cmd;
      cmd.path = python;
      cmd.args = {"-c", "import onnx, numpy"};
      cmd.env = base::process::CurrentEnviron();
      cmd.stderr_mode = base::process::Stdio::Capture(1 << 12);
      auto run = base::process::Run(base::Context::Background(), std::move(cmd));
      if (run.ok() && run->status.success()) return python;
    }
    return std::nullopt;
  }();
  return found;
}

// The worker program of the build, with the real library in lib/ beside it.
inline std::string RealWorkerPath() { return base::testing::BuildPath("src/tarnwick-voice/tarnwick-voice"); }

// Why the real library and the tiny model cannot be had here; nothing when they can.
inline std::optional<std::string> RealLibrarySkipReason() {
  if (!std::filesystem::exists(base::testing::BuildPath("src/tarnwick-voice/lib/libsherpa-onnx-c-api.so"))) {
    return base::testing::MissingTool(
        "the speech library is not beside the worker (tools/npm-build's sherpa-onnx-linux-x64 is not installed)");
  }
  if (!ModelPython()) {
    return base::testing::MissingTool(
        "no python3 here imports onnx and numpy (Debian: python3-onnx python3-numpy), so the test model "
        "cannot be made");
  }
  return std::nullopt;
}

// The .tar.bz2 bytes of the tiny model in the folder `folder`, with `padding` incompressible
// bytes beside its files.
inline base::Result<std::string> TinyModelArchive(const std::string& folder, int64_t padding = 0) {
  if (!ModelPython()) return base::Error::New("no python3 with onnx and numpy");
  base::testing::TempDir dir;
  std::string out = dir.Join("model.tar.bz2");
  base::process::Command cmd;
  cmd.path = *ModelPython();
  cmd.args = {base::testing::SourceDir() + "/tools/testing/tiny_speech_model.py", out, folder, std::to_string(padding)};
  cmd.env = base::process::CurrentEnviron();
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
  auto run = TRY(base::process::Run(base::Context::Background(), std::move(cmd)));
  if (!run.status.success()) {
    return base::Errorf("tiny_speech_model.py: {}: {}", run.status.String(), run.stderr_capture.data);
  }
  return base::testing::ReadFileOrDie(out);
}

}  // namespace platform::voiceworker::testing
