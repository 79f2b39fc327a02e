#include "platform/webapp/updater/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "platform/webapp/runtime/runtime.h"
#include "platform/webapp/updater/archive.h"
#include "platform/webapp/updater/verify.h"

namespace platform::webapp::updater {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kProgressInterval = 100ms;
constexpr std::string_view kDownloadName = ".download";

bool UsableFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != kDownloadName;
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) base::log::Printf("updater: remove staging folder {}: {}", dir, ec.message());
}

}  // namespace

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

base::Error Updater::Initialize(Options options) {
  base::MutexLock lock(mu_);
  if (initialized_) return base::Error::New("updater: already initialised");
  if (!options.provider) return base::Error::New("updater: no release provider");
  std::string key = TRY_WRAP(ParseEd25519PublicKey(options.public_key), "updater: public key");
  if (options.clock == nullptr) options.clock = &base::RealClock();
  if (options.temp_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    options.temp_dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  }
  options_ = std::move(options);
  key_ = std::move(key);
  initialized_ = true;
  return {};
}

base::Result<std::optional<Release>> Updater::Check(const base::Context& ctx) {
  std::shared_ptr<Provider> provider;
  std::string version, platform, arch;
  {
    base::MutexLock lock(mu_);
    if (!initialized_) return base::Error::New("updater: not initialised");
    provider = options_.provider;
    version = options_.current_version;
    platform = options_.platform;
    arch = options_.arch;
  }
  base::Result<std::optional<Release>> found = provider->Check(ctx, version, platform, arch);
  if (!found.ok()) return base::Wrap(found.error(), provider->Name());
  std::optional<Release> release = std::move(*found);
  if (release) release->provider = provider->Name();
  base::MutexLock lock(mu_);
  pending_ = release;
  return release;
}

void Updater::ReportProgress(int64_t written, int64_t total, bool final) {
  runtime::EventBus* bus = nullptr;
  base::Clock* clock = nullptr;
  std::string provider;
  {
    base::MutexLock lock(mu_);
    bus = options_.bus;
    clock = options_.clock;
    provider = options_.provider->Name();
  }
  base::SteadyTime now = clock->SteadyNow();
  if (!final && reported_ && now - last_report_ < kProgressInterval) return;
  reported_ = true;
  last_report_ = now;
  double seconds = std::chrono::duration<double>(now - started_).count();
  double rate = seconds > 0 ? static_cast<double>(written) / seconds : 0;
  if (bus != nullptr) bus->Emit(kEventDownloadProgress, DownloadProgress{written, total, rate, provider});
}

base::Error Updater::DownloadAndInstall(const base::Context& ctx) {
  Release release;
  std::string previous, temp_dir;
  {
    base::MutexLock lock(mu_);
    if (!initialized_) return base::Error::New("updater: not initialised");
    if (downloading_) return base::Error::New("updater: a download is already running");
    if (!pending_) return base::Error::New("updater: no release to download");
    release = *pending_;
    downloading_ = true;
    previous = std::move(staging_);
    staging_.clear();
    downloaded_.clear();
    temp_dir = options_.temp_dir;
  }
  struct Done {
    Updater* u;
    ~Done() {
      base::MutexLock lock(u->mu_);
      u->downloading_ = false;
    }
  } done{this};
  RemoveTree(previous);

  std::string tmpl = temp_dir + "/" + std::string(kStagingPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Errno("updater: make staging folder", tmpl, errno);
  std::string dir = tmpl;
  base::Result<std::string> staged = Stage(ctx, release, dir);
  if (!staged.ok()) {
    RemoveTree(dir);
    return staged.error();
  }
  base::MutexLock lock(mu_);
  staging_ = dir;
  downloaded_ = *staged;
  return {};
}

base::Result<std::string> Updater::Stage(const base::Context& ctx, const Release& release, const std::string& dir) {
  std::shared_ptr<Provider> provider;
  runtime::EventBus* bus = nullptr;
  base::Clock* clock = nullptr;
  std::string key;
  {
    base::MutexLock lock(mu_);
    provider = options_.provider;
    bus = options_.bus;
    clock = options_.clock;
    key = key_;
  }
  // Nothing downloaded is used unchecked: a release must carry the publisher's signature.
  if (!release.verification || release.verification->signature.empty()) {
    return base::Error::New("updater: release carries no signature");
  }
  const Verification& v = *release.verification;
  std::string algo = TRY(DigestAlgorithmFor(v.digest_algo, v.signature_algo));
  std::unique_ptr<Digester> digester = TRY(Digester::New(algo));

  std::string download = dir + "/" + std::string(kDownloadName);
  int fd = ::open(download.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errno("updater: create", download, errno);
  int64_t written = 0;
  started_ = clock->SteadyNow();
  reported_ = false;
  auto sink = [&](std::string_view bytes) -> base::Error {
    digester->Update(bytes);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errno("updater: write", download, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    return {};
  };
  int64_t last_total = 0;
  base::Error err = provider->Download(ctx, release, sink, [&](int64_t w, int64_t total) {
    last_total = total;
    ReportProgress(w, total, false);
  });
  if (!err && ::fsync(fd) != 0) err = base::Errno("updater: sync", download, errno);
  if (::close(fd) != 0 && !err) err = base::Errno("updater: close", download, errno);
  if (err) return err;
  if (base::Error cancelled = ctx.Err()) return cancelled;
  ReportProgress(written, last_total, true);
  if (release.artifact.size > 0 && written != release.artifact.size) {
    return base::Errorf("updater: downloaded {} bytes, the release has {}", written, release.artifact.size);
  }

  if (bus != nullptr) bus->Emit(kEventVerifying);
  TRY(VerifyDigestAndSignature(digester->Final(), v.digest, v.signature_algo, v.signature, key));

  if (bus != nullptr) bus->Emit(kEventInstalling);
  std::string name =
      UsableFileName(release.artifact.file_name) ? release.artifact.file_name : std::string(kFallbackFileName);
  std::string path = dir + "/" + name;
  if (::rename(download.c_str(), path.c_str()) != 0) return base::Errno("updater: rename", path, errno);
  ArchiveKind kind = ArchiveKindOf(name);
  if (kind == ArchiveKind::kNone) return path;
  return Unpack(path, kind, dir + "/unpacked");
}

std::string Updater::DownloadedPath() const {
  base::MutexLock lock(mu_);
  return downloaded_;
}

}  // namespace platform::webapp::updater
