// Inspect and Begin: limits, free space, the manifest rules and the admission of a selection.

#include <fcntl.h>
#include <utf8proc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "domain/inputsources/internal.h"
#include "domain/inputsources/owner.h"
#include "platform/digest/digest.h"
#include "platform/filestore/filestore.h"

namespace domain::inputsources {

namespace {

// Hashed ahead of the data, so that a fingerprint differs from a plain SHA-256 over the same
// slices. Any change to this text changes every fingerprint.
constexpr std::string_view kFingerprintDomain = "tarnwick-input-source-fingerprint-sha256-v1";

// Appends the low `bytes` bytes of `v`, highest first, so that the hashed form does not depend on
// the machine's byte order: 258 in 4 bytes becomes 00 00 01 02.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The fingerprint over slices already known to be the ranges of `size`.
std::string FingerprintOf(int64_t size, const std::vector<std::string_view>& slices,
                          const std::vector<IdentityRange>& ranges) {
  std::string buf(kFingerprintDomain);
  buf += '\0';
  PutBE(buf, static_cast<uint64_t>(size), 8);
  // The count here, and the offset and length ahead of each slice, fix where one field ends and
  // the next begins; without them, different slicings could feed the hash the same bytes. `ranges`
  // is read by slice index and must not be shorter than `slices`.
  PutBE(buf, slices.size(), 4);
  for (size_t i = 0; i < slices.size(); ++i) {
    PutBE(buf, static_cast<uint64_t>(ranges[i].offset), 8);
    PutBE(buf, slices[i].size(), 8);
    buf += slices[i];
  }
  return "sha256-v1:" + base::Base64URLEncode(platform::digest::Sha256(buf));
}

}  // namespace

namespace internal {
// Only the cause's message is carried over, so callers recognize file system trouble by the code
// and not by an errno.
base::Error FsFailure(std::string_view what, const base::Error& cause) {
  return Fail(code::kFilesystemUnavailable, fmt::format("{}: {}", what, cause.Message()));
}
}  // namespace internal
using internal::FsFailure;

namespace internal {

namespace {

// A name with nothing to see: only white space and control characters.
bool Invisible(std::string_view name) {
  // Works on bytes: every byte of a multi-byte character is 0x80 or above and ends this test,
  // which leaves Unicode spaces to IsBlank.
  bool control_only = std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  return control_only || IsBlank(name);
}

// Characters that change how a name shows without showing themselves: line breaks and other
// controls, bidirectional overrides and isolates (which can make "exe.txt" read as "txt.exe"),
// and zero-width characters (which make two names that look alike differ).
bool HasHiddenCharacters(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name.substr(i));
    i += d.width;
    char32_t r = d.rune;
    // Tested on decoded characters, because 0x80 to 0x9f are also ordinary continuation bytes: "À"
    // is stored as c3 80 but decodes to U+00C0 and passes.
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return true;
    if (r == 0x061c || r == 0x200e || r == 0x200f || (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069))
      return true;
    // U+200D is in the range, so a name with an emoji joined from several others is refused too.
    if ((r >= 0x200b && r <= 0x200d) || r == 0x2060 || r == 0xfeff) return true;
  }
  return false;
}

}  // namespace

// Gives a key for comparing names: "e" followed by U+0301 and the single character U+00E9 both
// come out as U+00E9.
std::string ComposedName(std::string_view name) {
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc_map allocates the result with malloc and leaves its release to the caller; on failure
  // the pointer is null and nothing is freed.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(mapped, &std::free);
  if (n < 0) return std::string(name);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
}

// Checks one entry without touching the disk. Later steps rely on what it settles: the size can be
// cast to unsigned, and the name is a single path component.
base::Error ValidateManifestItem(const ManifestItem& m) {
  if (m.client_id.empty()) return Fail(code::kInvalidRequest, "upload client identifier is required");
  if (m.kind != kKindFile) return Fail(code::kUnsupportedItem, "only regular files can be uploaded");
  if (m.name.empty() || m.name == "." || m.name == ".." || m.name.find('/') != std::string::npos ||
      m.name.find('\0') != std::string::npos || Invisible(m.name) || HasHiddenCharacters(m.name))
    return Fail(code::kInvalidRequest, "upload file name is not safe");
  // Refused now rather than at the last chunk, when the file would be moved under this name.
  if (m.name.size() > kMaxUploadNameBytes)
    return Fail(code::kInvalidRequest, fmt::format("upload file name is longer than {} bytes", kMaxUploadNameBytes));
  if (m.size < 0) return Fail(code::kInvalidRequest, "upload file size is invalid");
  if (m.size > kMaxUploadFileBytes) return Fail(code::kFileTooLarge, "upload file exceeds 1 GiB");
  return {};
}

// Validation goes first, so that the identity ranges are worked out from a size known not to be
// negative.
base::Result<PreparedManifest> PrepareManifest(const ManifestItem& m) {
  TRY(ValidateManifestItem(m));
  PreparedManifest p;
  p.fingerprint = TRY(FingerprintIdentity(m.size, m.identity_slices));
  p.item = m;
  // The fingerprint now stands for the slices. Without this, their bytes would stay in memory as
  // long as the batch, which keeps its manifest to recognize replays.
  p.item.identity_slices.clear();
  return p;
}

// Yields the same string as FingerprintIdentity when size and range bytes agree, so the two can be
// compared. The descriptor stays the caller's.
base::Result<std::string> FingerprintFD(int fd, int64_t size) {
  std::vector<IdentityRange> ranges = IdentityRanges(size);
  std::vector<std::string> bytes;
  for (const IdentityRange& r : ranges) {
    std::string b(static_cast<size_t>(r.length), '\0');
    size_t got = 0;
    while (got < b.size()) {
      // pread leaves the descriptor's own offset alone and may return fewer bytes than asked,
      // hence the loop.
      ssize_t n = ::pread(fd, b.data() + got, b.size() - got, r.offset + static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errno("read", errno);
      }
      // The file ended inside a range and is shorter than `size`. Going on would hash the zero
      // filling of `b` as if it were content.
      if (n == 0) return base::kErrUnexpectedEOF;
      got += static_cast<size_t>(n);
    }
    bytes.push_back(std::move(b));
  }
  // Views are taken only once `bytes` has stopped growing: a reallocation moves the strings, and
  // views into short ones would be left dangling.
  std::vector<std::string_view> views(bytes.begin(), bytes.end());
  return FingerprintOf(size, views, ranges);
}

}  // namespace internal

// Picks windows of w bytes at the start, middle and end. A file of w bytes gives offsets 0, 0, 0
// and so one range; w + 1 bytes give 0, 0, 1 and two ranges; w + 10 bytes give 0, 5, 10 and three,
// which may overlap.
std::vector<IdentityRange> IdentityRanges(int64_t size) {
  // An empty file still has one range, of length zero, so its manifest must carry exactly one
  // empty slice.
  if (size <= 0) return {{0, 0}};
  int64_t w = std::min<int64_t>(size, kIdentitySliceBytes);
  std::vector<IdentityRange> out;
  for (int64_t offset : {int64_t{0}, (size - w) / 2, size - w}) {
    // The offsets never decrease, so comparing with the last one kept is enough to drop repeats.
    if (!out.empty() && out.back().offset == offset) continue;
    out.push_back({offset, w});
  }
  return out;
}

// The slices must agree with the ranges in number, order, offset and length. The check also
// protects FingerprintOf, which indexes both lists together.
base::Result<std::string> FingerprintIdentity(int64_t size, const std::vector<FileSlice>& slices) {
  std::vector<IdentityRange> ranges = IdentityRanges(size);
  bool match = slices.size() == ranges.size();
  for (size_t i = 0; match && i < slices.size(); ++i)
    match = slices[i].offset == ranges[i].offset && static_cast<int64_t>(slices[i].bytes.size()) == ranges[i].length;
  if (!match) return Fail(code::kInvalidRequest, "upload identity slices do not match the required file ranges");
  std::vector<std::string_view> views;
  for (const FileSlice& s : slices) views.push_back(s.bytes);
  return FingerprintOf(size, views, ranges);
}

// Decimal units, rounded to the nearest tenth with halves going up. 1,250,000,000 bytes is 12
// tenths and exactly half of another, so "1.3 GB"; 960,000,000 rounds up to 10 tenths and shows as
// "1 GB".
std::string FormatGB(uint64_t bytes) {
  constexpr uint64_t kTenth = 100000000;
  uint64_t tenths = bytes / kTenth;
  if ((bytes % kTenth) * 2 >= kTenth) ++tenths;
  if (tenths % 10 == 0) return fmt::format("{} GB", tenths / 10);
  return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

// Index 0 is the name itself. Other numbers go before the last extension: "report.pdf" with 2
// gives "report-2.pdf", and "a.tar.gz" with 1 gives "a.tar-1.gz".
std::string CollisionSafeName(std::string_view name, int index) {
  if (index == 0) return std::string(name);
  std::string suffix = fmt::format("-{}", index);
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  // A leading dot does not start an extension, so ".env" becomes ".env-1". An extension that would
  // leave no byte for the stem is treated as part of the stem, which also keeps the subtraction
  // for `room` from wrapping.
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot + suffix.size() < kMaxUploadNameBytes) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // A name near the file system's limit gives up the end of its stem (never inside a UTF-8
  // character), so that the numbered name still fits.
  size_t room = kMaxUploadNameBytes - suffix.size() - ext.size();
  if (stem.size() > room) {
    // stem[cut] is the first byte to go; while it is a continuation byte, the cut lies inside a
    // character and moves back. With room for 4, the 5 bytes of "abcé" are cut to "abc".
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xc0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  return fmt::format("{}{}{}", stem, suffix, ext);
}

namespace {

std::string UploadsUnavailableMessage(uint64_t available) {
  return fmt::format("uploads need more than {} of free space; this disk has {} free", FormatGB(kUploadReserveBytes),
                     FormatGB(available));
}

// 18 bytes encode to exactly 24 characters with no padding, from an alphabet without "/", so the
// identifier can also serve as a file name.
base::Result<std::string> RandomUploadID() {
  std::array<unsigned char, 18> b{};
  TRY(base::RandomBytes(b));
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Opens `name` in `dir` as a folder, making it first when missing; never through a link.
base::Result<int> OpenOrMakeDir(int dir, const char* name, mode_t mode, const std::string& path) {
  // EEXIST says only that something has this name; the openat below refuses it when it is a link
  // or not a folder. `path` serves the messages alone, and the caller owns the returned
  // descriptor.
  if (::mkdirat(dir, name, mode) != 0 && errno != EEXIST) return base::Errno("mkdir", path, errno);
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno("open", path, errno);
  return fd;
}

// Whether the opened folders are still the ones at their paths (an Agent's output folder may
// have been removed or replaced since).
bool StillAt(const internal::StagingDirs& d, const std::string& staging_path) {
  // A descriptor goes on working after its folder is renamed or deleted, so device and inode are
  // compared with what the path names now. A descriptor of -1, a failed call or a link at the path
  // counts as a mismatch.
  auto same = [](int fd, const std::string& path) {
    struct stat a = {};
    struct stat b = {};
    return fd >= 0 && ::fstat(fd, &a) == 0 && ::fstatat(AT_FDCWD, path.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  return same(d.uploads, d.uploads_path) && same(d.staging, staging_path);
}

}  // namespace

// Accepts 1 to 32 characters: "a-1" passes, "-a" and "A1" do not. It must run before output_dir_,
// so that an identifier with "/" or ".." does not become part of a path.
base::Error Owner::CheckAgent(std::string_view id) const {
  bool ok = !id.empty() && id.size() <= 32;
  for (size_t i = 0; ok && i < id.size(); ++i) {
    char c = id[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
  }
  if (!ok) return Fail(code::kInvalidAgent, "choose an Agent before uploading");
  if (registry_ != nullptr && registry_->Get(id))
    return Fail(code::kInvalidAgent, fmt::format("Agent {} is not usable", base::Quote(id)));
  return {};
}

base::Result<VolumeUsage> Owner::InspectVolume(const std::string& path) const {
  VolumeUsage usage = TRY(volume_probe_->Inspect(path));
  // Begin sums reservations by volume identifier, and an empty one could not tell two volumes
  // apart.
  if (usage.id.empty()) return base::Error::New("volume usage is invalid");
  return usage;
}

// Changes nothing in the inventory. Without an Agent the volume is not probed, and the result
// carries just the owner's batches.
base::Result<Snapshot> Owner::Inspect(const InspectRequest& req) const {
  if (startup_err_) return FsFailure("clean orphan upload staging", startup_err_);
  if (internal::IsBlank(req.owner_id)) return Fail(code::kInvalidRequest, "upload owner is required");
  Snapshot snap;
  if (!req.agent_id.empty()) {
    TRY(CheckAgent(req.agent_id));
    base::Result<std::string> out = output_dir_(req.agent_id);
    if (!out.ok()) return FsFailure("resolve Agent Output", out.error());
    base::Result<VolumeUsage> usage = InspectVolume(*out + "/uploads");
    if (!usage.ok()) return FsFailure("inspect upload volume", usage.error());
    // Begin refuses at the same border: free space exactly equal to the reserve counts as
    // unavailable.
    snap.uploads_available = usage->available_bytes > kUploadReserveBytes;
    if (!snap.uploads_available) snap.uploads_unavailable_reason = UploadsUnavailableMessage(usage->available_bytes);
  }
  // Taken only now, so that the disk probe above does not hold up other calls.
  base::MutexLock lock(mu_);
  // batch_order_ keeps the order of admission, which the key-sorted map would lose.
  for (const auto& key : batch_order_) {
    if (key.first != req.owner_id) continue;
    auto it = batches_.find(key);
    // An idle batch is dropped by the next call that may change the inventory.
    if (it != batches_.end() && !IdleLocked(*it->second))
      snap.batches.push_back(BatchViewLocked(key.second, *it->second));
  }
  return snap;
}

// The caller holds mu_. Items are copied, so the view does not change while the sessions go on.
Batch Owner::BatchViewLocked(const std::string& batch_id, const internal::BatchSession& b) const {
  Batch out{batch_id, b.target_id, b.agent_id, {}};
  for (const auto& s : b.items) out.items.push_back(s->item);
  return out;
}

namespace {

// Removes the files of sessions that will not be admitted; the failure to report.
base::Error RollbackFailure(base::Error failure,
                            const std::vector<std::shared_ptr<internal::UploadSession>>& sessions) {
  std::vector<base::Error> errs;
  for (const auto& s : sessions) {
    // An empty file may already be finalized, and then lies in the uploads folder under its final
    // name instead of in staging.
    bool moved = !s->finalized_name.empty();
    int dir = moved ? s->dirs->uploads : s->dirs->staging;
    const std::string& name = moved ? s->finalized_name : s->staging_name;
    // A file already gone needs no removal. Other failures are gathered, so that the remaining
    // files still get their turn.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      std::string path = moved ? s->dirs->uploads_path + "/" + name : s->dirs->uploads_path + "/.staging/" + name;
      base::Error cause = base::Errno("remove", path, errno);
      errs.push_back(base::Wrapf(cause, "remove unadmitted upload {}: {}", base::Quote(path), cause));
    }
    // Dropped even when the removal failed: the file is then an orphan that a later clean-up of
    // the root can delete.
    internal::LiveStaging::Get().Remove(s->dirs->live_root, s->item.item_id);
  }
  if (errs.empty()) return failure;
  base::Error joined = base::Join(std::move(errs));
  // The first failure keeps its code, so callers still react to the cause; the rollback trouble is
  // added to the text.
  if (const Failure* f = base::As<Failure>(failure))
    return Fail(f->code(), fmt::format("{}; rollback upload batch: {}", f->message(), joined.Message()));
  return base::Wrapf(failure, "{}; rollback upload batch: {}", failure.Message(), joined.Message());
}

}  // namespace

// Admits the whole selection or none of it. Manifest checks and hashing run before mu_ is taken;
// after that the lock is held to the end, so that the replay test, the limits, the space sum and
// the insertion all see one state.
base::Result<Batch> Owner::Begin(const BeginRequest& req) {
  if (startup_err_) return FsFailure("clean orphan upload staging", startup_err_);
  TRY(CheckAgent(req.agent_id));
  if (internal::IsBlank(req.owner_id)) return Fail(code::kInvalidRequest, "upload owner is required");
  // Recovery leaves here, before the checks that demand a batch identifier, a target and files.
  if (!req.recovery_item_id.empty()) return Recover(req);
  if (internal::IsBlank(req.batch_id)) return Fail(code::kInvalidRequest, "upload batch identifier is required");
  if (internal::IsBlank(req.target_id)) return Fail(code::kInvalidRequest, "upload target is required");
  if (req.files.empty()) return Fail(code::kInvalidRequest, "choose at least one file to upload");
  if (req.files.size() > static_cast<size_t>(kMaxUploadItems))
    return Fail(code::kTooManyItems, fmt::format("choose at most {} files to upload", kMaxUploadItems));
  std::vector<internal::PreparedManifest> prepared;
  std::set<std::string> client_ids;
  // Names that differ only in how their accents are composed (as macOS and other systems write
  // them) show the same: one batch takes only one of them.
  std::map<std::string, std::string> name_of_composed;
  for (const ManifestItem& m : req.files) {
    prepared.push_back(TRY(internal::PrepareManifest(m)));
    if (!client_ids.insert(m.client_id).second)
      return Fail(code::kInvalidRequest, "upload client identifiers must be unique");
    // Two entries with exactly the same name pass; only names that differ in bytes but compose
    // alike are refused.
    auto [at, added] = name_of_composed.emplace(internal::ComposedName(m.name), m.name);
    if (!added && at->second != m.name)
      return Fail(code::kInvalidRequest, "two files in this upload have names that look the same");
  }
  base::Result<std::string> out_dir = output_dir_(req.agent_id);
  if (!out_dir.ok()) return FsFailure("resolve Agent Output", out_dir.error());
  std::string uploads_path = *out_dir + "/uploads";

  base::MutexLock lock(mu_);
  // Goes first, so that idle batches neither answer as replays nor count toward the limits below.
  ExpireIdleBatchesLocked();
  std::pair<std::string, std::string> key{req.owner_id, req.batch_id};
  // Repeating a request returns the existing batch with its current progress instead of making a
  // second set of files. Entries are compared by position, so the same files in another order are
  // a conflict. A replay is not measured against the limits or the free space.
  if (auto it = batches_.find(key); it != batches_.end()) {
    internal::BatchSession& b = *it->second;
    bool same = b.target_id == req.target_id && b.agent_id == req.agent_id && b.manifest.size() == prepared.size();
    for (size_t i = 0; same && i < prepared.size(); ++i) {
      const internal::PreparedManifest& a = b.manifest[i];
      const internal::PreparedManifest& p = prepared[i];
      same = a.fingerprint == p.fingerprint && a.item.client_id == p.item.client_id && a.item.kind == p.item.kind &&
             a.item.name == p.item.name && a.item.size == p.item.size &&
             a.item.last_modified_ms == p.item.last_modified_ms;
    }
    if (!same)
      return Fail(code::kAdmissionConflict, "upload batch identifier is already in use for a different selection");
    b.last_used = clock_->SteadyNow();
    return BatchViewLocked(req.batch_id, b);
  }
  int of_owner = 0, of_agent = 0;
  // One batch counts twice: for its owner across all Agents, and for its Agent across all owners.
  for (const auto& [k, b] : batches_) {
    if (k.first == req.owner_id) ++of_owner;
    if (b->agent_id == req.agent_id) ++of_agent;
  }
  if (of_owner >= kMaxOpenBatchesPerOwner)
    return Fail(code::kTooManyItems, "too many uploads are open in this browser; finish or remove some first");
  if (of_agent >= kMaxOpenBatchesPerAgent)
    return Fail(code::kTooManyItems, "too many uploads are open for this Agent; finish or remove some first");

  // Probed under mu_, so that two admissions by this Owner cannot both count on the same free
  // bytes.
  base::Result<VolumeUsage> usage = InspectVolume(uploads_path);
  if (!usage.ok()) return FsFailure("inspect upload volume", usage.error());
  uint64_t available = usage->available_bytes;
  // This also keeps `available - kUploadReserveBytes` below from wrapping.
  if (available <= kUploadReserveBytes) return Fail(code::kUploadsUnavailable, UploadsUnavailableMessage(available));
  uint64_t total = 0;
  for (const internal::PreparedManifest& p : prepared) {
    if (__builtin_add_overflow(total, static_cast<uint64_t>(p.item.size), &total))
      return Fail(code::kInsufficientSpace, "upload selection exceeds the destination volume capacity");
  }
  uint64_t reserved = 0;
  for (const auto& [id, s] : uploads_) {
    if (s->volume_id != usage->id) continue;
    // Only what is still to come is set aside: 1000 bytes declared with 400 acknowledged reserve
    // 600. The cast relies on the acknowledged offset never passing the declared size.
    uint64_t left = static_cast<uint64_t>(s->item.declared_size - s->item.acknowledged_offset);
    if (__builtin_add_overflow(reserved, left, &reserved))
      return Fail(code::kInsufficientSpace, "active upload reservations exceed the destination volume capacity");
  }
  uint64_t needed = 0;
  if (__builtin_add_overflow(reserved, total, &needed))
    return Fail(code::kInsufficientSpace, "upload selection exceeds the destination volume capacity");
  // An exact fit is admitted: with 300 bytes free above the reserve, a need of 300 passes and 301
  // does not.
  if (needed > available - kUploadReserveBytes)
    return Fail(code::kInsufficientSpace,
                fmt::format("{} {} of free space plus {} kept free; this disk has {} free",
                            reserved > 0 ? "this selection and uploads in progress need" : "this selection needs",
                            FormatGB(needed), FormatGB(kUploadReserveBytes), FormatGB(available)));

  // The folders: the Agent's output folder and the two below it are opened without following
  // links, and every staging file is made and later moved relative to them. The open batches
  // of an Agent share them while they still are the folders at those paths.
  std::string staging_path = uploads_path + "/.staging";
  std::shared_ptr<internal::StagingDirs> dirs;
  if (auto it = staging_dirs_.find(uploads_path); it != staging_dirs_.end()) {
    dirs = it->second.lock();
    // lock() gives null once the last session using the folders is gone. On a mismatch just the
    // cache entry is dropped; older sessions keep their descriptors to the former folders.
    if (!dirs || !StillAt(*dirs, staging_path)) {
      dirs.reset();
      staging_dirs_.erase(it);
    }
  }
  bool fresh = !dirs;
  if (fresh) {
    if (base::Error err = platform::filestore::MkdirAll(*out_dir, 0755))
      return FsFailure("create upload directory", err);
    int out_fd = ::open(out_dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out_fd < 0) return FsFailure("create upload directory", base::Errno("open", *out_dir, errno));
    // Made before its descriptors are opened, so that its destructor closes them on the early
    // returns below.
    dirs = std::make_shared<internal::StagingDirs>();
    dirs->uploads_path = uploads_path;
    // The clean-up builds its key with the same function, and spares these files only when the
    // keys are equal.
    dirs->live_root = internal::LiveRootKey(output_root_);
    base::Result<int> up = OpenOrMakeDir(out_fd, "uploads", 0755, uploads_path);
    ::close(out_fd);
    if (!up.ok()) return FsFailure("create upload directory", up.error());
    dirs->uploads = *up;
  }
  internal::LiveStaging& live = internal::LiveStaging::Get();
  // Held while staging files are made, so that a clean-up of the same root never sees one
  // that is not yet counted live.
  std::vector<std::shared_ptr<internal::UploadSession>> sessions;
  // A failure here is rolled back once the live lock is given up (the rollback takes it).
  base::Error failed;
  {
    base::MutexLock live_lock(live.mu);
    if (fresh) {
      // Made under the live lock, because a clean-up that finds no live files for the root deletes
      // the whole staging folder.
      base::Result<int> st = OpenOrMakeDir(dirs->uploads, ".staging", 0700, staging_path);
      if (!st.ok()) return FsFailure("create upload staging", st.error());
      dirs->staging = *st;
    }
    // mkdirat leaves the mode of an existing folder alone, so it is set here in either case. No
    // staging file exists yet, so a plain return suffices.
    if (::fchmod(dirs->staging, 0700) != 0)
      return FsFailure("secure upload staging", base::Errno("chmod", staging_path, errno));

    for (size_t i = 0; i < prepared.size() && !failed; ++i) {
      const internal::PreparedManifest& p = prepared[i];
      base::Result<std::string> id = RandomUploadID();
      if (!id.ok() || uploads_.contains(*id)) {
        failed = Fail(code::kFilesystemUnavailable, "could not allocate an upload identifier");
        break;
      }
      std::string part = *id + ".part";
      // O_EXCL turns an existing file or link of this name into an error instead of opening it.
      int fd = ::openat(dirs->staging, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        failed = FsFailure("create upload staging file", base::Errno("open", staging_path + "/" + part, errno));
        break;
      }
      live.AddLocked(dirs->live_root, *id);
      auto s = std::make_shared<internal::UploadSession>();
      s->owner_id = req.owner_id;
      s->batch = key;
      s->agent_id = req.agent_id;
      s->volume_id = usage->id;
      s->staging_name = part;
      s->dirs = dirs;
      s->name = p.item.name;
      s->last_modified_ms = p.item.last_modified_ms;
      s->fingerprint = p.fingerprint;
      s->item = UploadItem{p.item.client_id,     *id, p.item.name, std::string(kStateIncomplete), p.item.size,
                           kMaxUploadChunkBytes, 0,   std::nullopt};
      // Listed before the close is checked, so that a failed close is rolled back with the rest.
      sessions.push_back(s);
      if (::close(fd) != 0)
        failed = FsFailure("close upload staging file", base::Errno("close", staging_path + "/" + part, errno));
    }
  }
  if (failed) return RollbackFailure(failed, sessions);
  // If a finalization below fails, this weak entry simply expires with the sessions.
  if (fresh) staging_dirs_[uploads_path] = dirs;
  for (const auto& s : sessions) {
    // An empty file has no bytes to wait for, so it is finalized at once. One failure undoes the
    // whole selection, including files already moved.
    if (s->item.declared_size != 0) continue;
    if (base::Error err = FinalizeLocked(*s)) return RollbackFailure(err, sessions);
  }
  auto batch = std::make_shared<internal::BatchSession>();
  batch->target_id = req.target_id;
  batch->agent_id = req.agent_id;
  batch->manifest = std::move(prepared);
  batch->items = sessions;
  batch->last_used = clock_->SteadyNow();
  // Other calls can find the sessions only from here on, after the last step that returns a
  // failure, so no partial batch is ever listed.
  for (const auto& s : sessions) uploads_[s->item.item_id] = s;
  batches_[key] = batch;
  batch_order_.push_back(key);
  Batch result{req.batch_id, req.target_id, req.agent_id, {}};
  for (const auto& s : sessions) result.items.push_back(s->item);
  return result;
}

}  // namespace domain::inputsources
