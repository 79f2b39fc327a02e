// A speech model download as the Settings page starts it, beside what a user would do by hand:
// a 480 MB .tar.bz2 archive made here (a model folder of incompressible files) served over
// loopback HTTPS. In alternating rounds of one run:
//   - the Owner's download (streamed to disk and hashed with SHA-256 in the same pass, then
//     checked), beside `curl -s --cacert ... | sha256sum`;
//   - the Owner's extraction (the entry rules, exclusive creates through folders opened without
//     following links), beside `tar -xjf` of the same archive.
// Wall time, MB/s of archive and CPU seconds of the whole process (server and client alike, so
// both columns carry the server's TLS; curl's and tar's CPU as children).
//
//   flock /tmp/tw-bench.lock taskset -c 6,7 build/bench/voice/voice_bench [ROUNDS=3] [WORK_DIR]
//
// WORK_DIR (default $TMPDIR/tw-voice-bench) needs about 2 GB: the archive (kept between runs, as
// making it takes longer than a round), its download and two extracted copies.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "cpu_time.h"
#include "domain/voice/owner.h"
#include "platform/digest/digest.h"
#include "platform/http/server.h"
#include "platform/httpclient/testing/tls_server.h"
#include "platform/voiceartifact/client.h"

namespace {

namespace fs = std::filesystem;
namespace voice = domain::voice;

double ProcessCPU() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return rc;
}

class Fetcher final : public voice::ArtifactFetcher {
 public:
  explicit Fetcher(platform::voiceartifact::Client client) : client_(std::move(client)) {}
  base::Error Fetch(const base::Context& ctx, const std::string& url,
                    const std::function<base::Error(std::string_view)>& writer) override {
    return client_.Fetch(ctx, url, writer);
  }

 private:
  platform::voiceartifact::Client client_;
};

struct Figures {
  std::vector<double> wall, cpu;
  void Add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
  void Print(const char* what, double mb) const {
    double w = bench::Median(wall);
    std::printf("  %-34s %7.2f s  %7.1f MB/s  cpu %6.2f s   (rounds:", what, w, mb / w, bench::Median(cpu));
    for (double x : wall) std::printf(" %.2f", x);
    std::printf(")\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string work = argc > 2 ? argv[2] : (fs::temp_directory_path() / "tw-voice-bench").string();
  const std::string archive = work + "/model.tar.bz2";
  fs::create_directories(work);

  // The archive: eight files of random bytes, which bzip2 cannot shrink, in "bench-model";
  // made once and kept for later runs.
  if (!fs::exists(archive)) {
    std::printf("making the archive (once)...\n");
    std::string src = work + "/src/bench-model";
    fs::create_directories(src);
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}) {
      if (Run("head -c 150000000 /dev/urandom > " + src + "/" + f)) return 1;
    }
    if (Run("head -c 30000000 /dev/urandom > " + src + "/weights.bin")) return 1;
    if (Run("printf 'a 0\\nb 1\\n' > " + src + "/tokens.txt")) return 1;
    if (Run("tar -C " + work + "/src -cjf " + archive + ".tmp bench-model && mv " + archive + ".tmp " + archive))
      return 1;
  }
  std::string bytes;
  {
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  const std::string digest = platform::digest::Sha256Hex(bytes);

  platform::httpclient::testing::TLSServer server([&](platform::http::ResponseWriter& w, platform::http::Request& req) {
    if (req.path != "/model.tar.bz2") return platform::http::WriteText(w, 404, "no");
    w.headers().Set("Content-Length", std::to_string(bytes.size()));
    w.WriteHeader(200);
    constexpr size_t kPiece = 1 << 20;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      if (w.Write(std::string_view(bytes).substr(at, kPiece))) return;
    }
  });
  const std::string url = server.Origin() + "/model.tar.bz2";
  const std::string ca = work + "/ca.pem";
  { std::ofstream(ca) << server.certificate_pem(); }
  Fetcher fetcher(platform::voiceartifact::Client(server.Trusting(platform::voiceartifact::Client::DefaultHTTP())));
  voice::Catalog catalog;
  catalog.default_model_id = "bench";
  catalog.models.push_back({.id = "bench",
                            .name = "Bench",
                            .model_name = "Bench model",
                            .languages = {"English"},
                            .archive_url = url,
                            .archive_sha256 = digest,
                            .archive_bytes = static_cast<int64_t>(bytes.size()),
                            .estimated_installed_bytes = static_cast<int64_t>(bytes.size()),
                            .directory = "bench-model"});
  const std::string models = work + "/models";
  base::Mutex mu;
  double installing_at = 0, installing_cpu = 0;
  voice::Owner owner({.fetcher = &fetcher,
                      .catalog = catalog,
                      .models_dir = [&]() -> base::Result<std::string> { return models; },
                      .state_path = [&]() -> base::Result<std::string> { return work + "/voice.json"; },
                      .emit_models =
                          [&](const voice::State& s) {
                            base::MutexLock lock(mu);
                            if (s.download && s.download->phase != "downloading" && installing_at == 0) {
                              installing_at = Now();
                              installing_cpu = ProcessCPU();
                            }
                          }});

  std::printf("archive %.1f MB, %d alternating rounds, load average at start: ", mb, rounds);
  std::fflush(stdout);
  Run("cut -d' ' -f1-3 /proc/loadavg");
  Figures ours_download, ours_install, curl, ours_extract, tar;
  for (int round = 0; round < rounds; ++round) {
    // The Owner's download: streamed, hashed in the same pass; then the check and extraction.
    fs::remove_all(models);
    {
      base::MutexLock lock(mu);
      installing_at = 0;
      installing_cpu = 0;
    }
    double c0 = ProcessCPU(), t0 = Now();
    auto st = owner.DownloadModel(base::Context::Background(), "bench");
    double t1 = Now(), c1 = ProcessCPU();
    if (!st.ok() || !st->models[0].installed) {
      std::fprintf(stderr, "download: %s\n", st.ok() ? "not installed" : st.error().Message().c_str());
      return 1;
    }
    double split = 0, split_cpu = 0;
    {
      base::MutexLock lock(mu);
      split = installing_at;
      split_cpu = installing_cpu;
    }
    // The download's share: up to the phase after "downloading" (the digest was taken while it
    // streamed; the check that follows only compares it).
    ours_download.Add(split - t0, split_cpu - c0);
    ours_install.Add(t1 - t0, c1 - c0);

    c0 = ProcessCPU();
    t0 = Now();
    if (Run("curl -s --cacert " + ca + " " + url + " | sha256sum > " + work + "/curl.sum")) return 1;
    curl.Add(Now() - t0, ProcessCPU() - c0);

    // Extraction alone, from the same archive on disk.
    std::string dest = work + "/extract-ours";
    fs::remove_all(dest);
    fs::create_directories(dest);
    c0 = ProcessCPU();
    t0 = Now();
    if (base::Error err =
            voice::internal::ExtractModelArchive(base::Context::Background(), archive, dest, catalog.models[0])) {
      std::fprintf(stderr, "extract: %s\n", err.Message().c_str());
      return 1;
    }
    ours_extract.Add(Now() - t0, ProcessCPU() - c0);
    fs::remove_all(dest);

    std::string tar_dest = work + "/extract-tar";
    fs::remove_all(tar_dest);
    fs::create_directories(tar_dest);
    c0 = ProcessCPU();
    t0 = Now();
    if (Run("tar -xjf " + archive + " -C " + tar_dest)) return 1;
    tar.Add(Now() - t0, ProcessCPU() - c0);
    fs::remove_all(tar_dest);
  }
  std::printf("download with SHA-256 (median of %d):\n", rounds);
  ours_download.Print("Owner download + hash", mb);
  curl.Print("curl -s | sha256sum", mb);
  std::printf("extraction:\n");
  ours_extract.Print("Owner extraction", mb);
  tar.Print("tar -xjf", mb);
  std::printf("whole install (download, check, extract, publish):\n");
  ours_install.Print("Owner DownloadModel", mb);
  std::printf("load average at the end: ");
  std::fflush(stdout);
  Run("cut -d' ' -f1-3 /proc/loadavg");
  fs::remove_all(models);
  return 0;
}
