#pragma once
// Test helpers of the voice domain: archives made with python3's tarfile, a catalog of one
// small model, and a fetcher that downloads through the real archive client.

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/temp_dir.h"
#include "domain/voice/owner.h"
#include "platform/digest/digest.h"
#include "platform/voiceartifact/client.h"

namespace domain::voice::testing {

// The .tar.bz2 bytes of the entries (JSON, see testdata/make_archive.py).
inline std::string MakeArchive(const std::string& entries_json) {
  // A folder of its own: a pid names a process only within its pid namespace, and every test
  // program runs in one of its own, beside the others.
  base::testing::TempDir dir;
  std::string out = dir.Join("voice-archive");
  base::process::Command cmd;
  // Debian's own interpreter: a version manager's shim on the PATH costs seconds per start.
  cmd.path = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  cmd.args = {base::testing::SourceDir() + "/src/domain/voice/testdata/make_archive.py", out};
  cmd.env = base::process::CurrentEnviron();
  cmd.stdin_mode = base::process::Stdio::Bytes(entries_json);
  cmd.stderr_mode = base::process::Stdio::Capture(1 << 16);
  auto run = base::process::Run(base::Context::Background(), std::move(cmd));
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->stderr_capture.data : run.error().Message());
  std::string bytes = base::testing::ReadFileOrDie(out);
  std::filesystem::remove(out);
  return bytes;
}

// Four model files with something in them, inside "tiny-model".
inline constexpr const char* kGoodEntries =
    R"([{"name":"tiny-model","type":"dir"},{"name":"tiny-model/encoder.int8.onnx","data":"enc"},
        {"name":"tiny-model/decoder.int8.onnx","data":"dec"},{"name":"./tiny-model/joiner.int8.onnx","data":"join"},
        {"name":"tiny-model/sub/","type":"dir"},{"name":"tiny-model/tokens.txt","data":"a 0\n"}])";

// One model whose archive is `archive`, served at `url`.
inline Catalog TinyCatalog(const std::string& url, const std::string& archive, int64_t estimated = 1000) {
  Catalog c;
  c.default_model_id = "tiny";
  c.models.push_back({.id = "tiny",
                      .name = "Tiny",
                      .model_name = "Tiny test model",
                      .description = "d",
                      .languages = {"English"},
                      .archive_url = url,
                      .archive_sha256 = platform::digest::Sha256Hex(archive),
                      .archive_bytes = static_cast<int64_t>(archive.size()),
                      .estimated_installed_bytes = estimated,
                      .directory = "tiny-model"});
  c.models.push_back({.id = "other",
                      .name = "Other",
                      .archive_url = url + "-other",
                      .archive_sha256 = platform::digest::Sha256Hex("not served"),
                      .directory = "other-model"});
  return c;
}

class ArtifactFetcherOver final : public ArtifactFetcher {
 public:
  explicit ArtifactFetcherOver(platform::voiceartifact::Client client) : client_(std::move(client)) {}
  base::Error Fetch(const base::Context& ctx, const std::string& url,
                    const std::function<base::Error(std::string_view)>& writer) override {
    ++fetches_;
    return client_.Fetch(ctx, url, writer);
  }
  // How many downloads were started.
  int fetches() const { return fetches_.load(); }

 private:
  platform::voiceartifact::Client client_;
  std::atomic<int> fetches_{0};
};

}  // namespace domain::voice::testing
