/*
 * Builds the Voice state from the settings file, the models folder and the in-memory download
 * record, and holds the operations that change them. Whether a model is installed is not stored:
 * it is measured on disk each time a state is built. DownloadModel registers the one running
 * download, runs InstallModel on the calling thread and drops the record afterwards, while
 * ReportInstall updates it in between. GetState takes mu_ itself, so callers release the lock
 * before they build or emit a state.
 */
#include "domain/voice/owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "domain/voice/internal.h"

namespace domain::voice {

namespace fs = std::filesystem;

// A catalog without models selects the built-in one, and a null clock the real one.
Owner::Owner(OwnerOptions opts)
    : transcriber_(opts.transcriber),
      fetcher_(opts.fetcher),
      catalog_(opts.catalog.models.empty() ? BuiltInCatalog() : std::move(opts.catalog)),
      models_dir_(std::move(opts.models_dir)),
      state_path_(std::move(opts.state_path)),
      emit_(std::move(opts.emit)),
      emit_models_(std::move(opts.emit_models)),
      clock_(opts.clock != nullptr ? *opts.clock : base::RealClock()) {}

Owner::~Owner() {
  {
    base::MutexLock lock(mu_);
    if (active_) EndActiveLocked();
  }
  // Joined after mu_ is released, so a decode that needs the lock to finish can still get it.
  decodes_.JoinAll();
}

namespace internal {

// Each required file must be a regular file of at least one byte; contents are not checked here. A
// failed stat stays wrapped as the cause, which lets InstalledModelBytes tell a missing model from
// other failures.
base::Result<std::string> InstalledModelDir(const std::string& models_dir, const ModelDefinition& model) {
  std::string dir = models_dir + "/" + model.directory;
  for (std::string_view file : kRequiredModelFiles) {
    std::string path = dir + "/" + std::string(file);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return base::Wrapf(base::Errno("stat", path, errno), "Voice model {} is not downloaded: {}", model.id,
                         base::Errno("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
      return base::Wrapf(kErrInvalidModel, "{}: Voice model {} has an invalid {}", kErrInvalidModel.text(), model.id,
                         file);
    }
  }
  return dir;
}

base::Result<Preferences> LoadPreferences(const std::function<base::Result<std::string>()>& state_path,
                                          const Catalog& catalog) {
  Preferences defaults{.enabled = false, .model_id = catalog.default_model_id};
  auto path = state_path();
  if (!path.ok()) return path.error();
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return defaults;
    return base::Errno("open", *path, errno);
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Errno("read", *path, EIO);
  Preferences prefs = defaults;
  if (base::Error err = base::json::Unmarshal(text.str(), prefs)) return base::Wrap(err, "decode Voice settings");
  // A saved id that the catalog does not know falls back to the default without an error; the
  // enabled flag is kept.
  if (!catalog.Find(prefs.model_id).ok()) prefs.model_id = catalog.default_model_id;
  return prefs;
}

// Writes a temporary file in the same folder and renames it over the old one, so a reader finds
// the old settings or the new ones, never a mixture.
base::Error SavePreferences(const std::function<base::Result<std::string>()>& state_path, bool enabled,
                            const std::string& model_id) {
  std::string path = TRY(state_path());
  std::string dir = path.substr(0, path.rfind('/'));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  std::string text = TRY(base::json::MarshalIndent(Preferences{.enabled = enabled, .model_id = model_id}, "  "));
  std::string tmp = dir + "/.voice-settings-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Errno("create", dir + "/.voice-settings-", errno);
  // The error is built before this runs, so errno is read before close and unlink can change it.
  // Usable only while fd is open, so the steps from close onwards clean up themselves.
  auto fail = [&](base::Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, 0644) != 0) return fail(base::Errno("chmod", tmp, errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::Errno("write", tmp, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before the rename, so that the final name does not point at data still missing from the
  // disk after a power loss.
  if (::fsync(fd) != 0) return fail(base::Errno("sync", tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Errno("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errno("rename", tmp, e);
  }
  return {};
}

// (bytes, installed): a missing or invalid model is not installed and no error.
base::Result<std::pair<int64_t, bool>> InstalledModelBytes(const std::string& models_dir,
                                                           const ModelDefinition& model) {
  auto dir = InstalledModelDir(models_dir, model);
  if (!dir.ok()) {
    if (base::Is(dir.error(), base::kErrNotExist) || base::Is(dir.error(), kErrInvalidModel)) {
      return std::pair<int64_t, bool>{0, false};
    }
    return dir.error();
  }
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(*dir, fs::directory_options::none, ec);
  // A failed increment also ends the loop; the check of ec after it tells that from the real end.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    // Links are not followed, so their targets do not count. Files beyond the required ones do.
    fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) return base::Errorf("walk {}: {}", it->path().string(), st_ec.message());
    if (fs::is_regular_file(st)) {
      uintmax_t size = it->file_size(st_ec);
      if (st_ec) return base::Errorf("walk {}: {}", it->path().string(), st_ec.message());
      total += static_cast<int64_t>(size);
    }
  }
  if (ec) return base::Errorf("walk {}: {}", *dir, ec.message());
  return std::pair<int64_t, bool>{total, true};
}

}  // namespace internal

base::Result<State> Owner::GetState() const {
  auto prefs = internal::LoadPreferences(state_path_, catalog_);
  if (!prefs.ok()) return base::Wrap(prefs.error(), "load Voice settings");
  auto dir = models_dir_();
  if (!dir.ok()) return base::Wrap(dir.error(), "resolve Voice models");
  State st;
  st.enabled = prefs->enabled;
  st.selected_model_id = prefs->model_id;
  for (const ModelDefinition& m : catalog_.models) {
    auto bytes = internal::InstalledModelBytes(*dir, m);
    if (!bytes.ok()) return base::Wrapf(bytes.error(), "measure Voice model {}: {}", m.id, bytes.error());
    st.models.push_back({.id = m.id,
                         .name = m.name,
                         .model_name = m.model_name,
                         .description = m.description,
                         .languages = m.languages,
                         .download_bytes = m.archive_bytes,
                         .estimated_installed_bytes = m.estimated_installed_bytes,
                         .installed = bytes->second,
                         .installed_bytes = bytes->first,
                         .downloadable = m.Downloadable()});
    st.installed_model_bytes += bytes->first;
  }
  // Taken only now, so the disk reads above do not hold up progress reports or a cancel.
  base::MutexLock lock(mu_);
  if (download_) st.download = download_->state;
  if (download_err_model_id_ == st.selected_model_id) st.download_failure = download_err_;
  return st;
}

base::Result<State> Owner::UpdateModelSettings(bool enabled, const std::string& model_id) {
  TRY(catalog_.Find(model_id));
  {
    // Held across the write so that two saves take turns. The scope closes before GetState, which
    // locks mu_ again.
    base::MutexLock lock(mu_);
    if (base::Error err = internal::SavePreferences(state_path_, enabled, model_id)) {
      return base::Wrap(err, "save Voice settings");
    }
  }
  auto st = GetState();
  if (st.ok() && emit_models_) emit_models_(*st);
  return st;
}

// Blocks until the installation has ended. An installed model returns before anything is
// registered or emitted, and a model without a usable digest is refused before the last failure is
// cleared, so neither call disturbs a running download.
base::Result<State> Owner::DownloadModel(const base::Context& ctx, const std::string& model_id) {
  ModelDefinition model = TRY(catalog_.Find(model_id));
  auto dir = models_dir_();
  if (!dir.ok()) return base::Wrap(dir.error(), "resolve Voice models");
  auto installed = TRY(internal::InstalledModelBytes(*dir, model));
  if (installed.second) return GetState();
  if (!model.Downloadable()) {
    return base::Errorf("Voice model {} cannot be downloaded in this build: it has no archive checksum", model.id);
  }
  auto [install_ctx, cancel] = base::WithCancel(ctx);
  {
    base::MutexLock lock(mu_);
    if (download_) {
      cancel();
      return base::Error::New("a Voice model download is already in progress");
    }
    download_err_.clear();
    download_err_model_id_.clear();
    download_ = std::make_unique<Download>();
    download_->state = {.model_id = model.id, .phase = "downloading", .total_bytes = model.archive_bytes};
    download_->cancel = cancel;
  }
  PublishCurrentState();
  // Runs without mu_, which ReportInstall and CancelModelDownload need in the meantime.
  base::Error err = InstallModel(install_ctx, *dir, model);
  cancel();
  {
    base::MutexLock lock(mu_);
    // Dropped before the last state is built, so that state shows no download.
    download_.reset();
    // A cancel is returned to the caller but not recorded as a failure.
    if (err && !base::Is(err, base::kErrCanceled)) {
      download_err_ = err.Message();
      download_err_model_id_ = model.id;
    }
  }
  auto st = GetState();
  if (st.ok() && emit_models_) emit_models_(*st);
  if (err) return err;
  return st;
}

void Owner::ReportInstall(const std::string& model_id, const std::string& phase, int64_t written) {
  bool changed = false;
  {
    base::MutexLock lock(mu_);
    if (!download_ || download_->state.model_id != model_id) return;
    ModelDownload& d = download_->state;
    int64_t progress = d.progress;
    // With 1000 bytes in total, 995 written gives 99, and 1500 is capped at 100. An unknown total
    // leaves the progress as it was.
    if (d.total_bytes > 0) progress = std::min<int64_t>(written * 100 / d.total_bytes, 100);
    // Reports within the same percent and phase update the byte count but emit nothing.
    changed = phase != d.phase || progress != d.progress;
    d.phase = phase;
    d.downloaded_bytes = written;
    d.progress = progress;
  }
  if (changed) PublishCurrentState();
}

void Owner::PublishCurrentState() {
  auto st = GetState();
  if (st.ok() && emit_models_) emit_models_(*st);
}

// Only signals the installation; DownloadModel drops the record when it returns. Without a running
// download this does nothing and succeeds.
base::Error Owner::CancelModelDownload() {
  base::MutexLock lock(mu_);
  if (download_) download_->cancel();
  return {};
}

base::Result<State> Owner::DeleteModel(const std::string& model_id) {
  ModelDefinition model = TRY(catalog_.Find(model_id));
  {
    base::MutexLock lock(mu_);
    if (download_ && download_->state.model_id == model.id) {
      return base::Error::New("cannot delete a Voice model while it is downloading");
    }
    if (active_ && active_->model_id == model.id) {
      return base::Error::New("cannot delete the Voice model used by active dictation");
    }
  }
  auto dir = models_dir_();
  if (!dir.ok()) return base::Wrap(dir.error(), "resolve Voice models");
  std::error_code ec;
  // remove_all reports no error for an absent folder, so deleting a model that was not installed
  // succeeds.
  fs::remove_all(*dir + "/" + model.directory, ec);
  if (ec) return base::Errorf("delete Voice model: {}", ec.message());
  auto st = GetState();
  if (st.ok() && emit_models_) emit_models_(*st);
  return st;
}

}  // namespace domain::voice
