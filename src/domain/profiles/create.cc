// Creating Profiles and editing their presentation, with the ID rules the create form uses
// while the user types.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utf8proc.h>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/messages.h"
#include "domain/profiles/owner.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

namespace formerrors = platform::formerrors;

// The form errors a prepared error already holds, if any.
std::vector<formerrors::Error> FormErrorsOf(const base::Error& err) {
  // Errors of another kind give an empty list, so a caller can go on adding its own messages.
  if (const auto* list = base::As<formerrors::ListError>(err)) return list->list().errors;
  return {};
}

}  // namespace

// Makes an empty folder with a random name next to the final Profile folders. Being in the same
// directory lets the finished stage be renamed into place in one step.
base::Result<std::string> MakeStage(const std::string& profiles_dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    TRY(base::RandomBytes(random));
    std::string name(kStagePrefix);
    // Two hex digits a byte: the prefix is followed by 16 characters.
    for (unsigned char b : random) name += fmt::format("{:02x}", b);
    std::string path = profiles_dir + "/" + name;
    // mkdir fails on a name that exists, so success means the folder is new and belongs to this
    // call.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a name collision is worth another try; a missing parent or a full disk would fail
    // again.
    if (errno != EEXIST) return base::Errno("mkdir", path, errno);
  }
  return base::Errno("mkdir", profiles_dir + "/" + std::string(kStagePrefix) + "*", EEXIST);
}

// Keeps a-z and 0-9 after lower-casing and turns each run of anything else into one hyphen, within
// 32 characters. "My  Café 2" becomes "my-caf-2": the two blanks give one hyphen, and so do the é
// and the blank after it.
std::string ProfileIDSlug(std::string_view name) {
  std::string out;
  bool hyphen = false;
  while (!name.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name);
    name.remove_prefix(d.width);
    // Lower-casing covers all of Unicode: a few letters outside ASCII lower-case into it
    // (the Kelvin sign becomes "k", the dotted capital I becomes "i").
    char32_t r = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      if (out.size() < 32) out += static_cast<char>(r);
      hyphen = false;
      continue;
    }
    // Nothing is added while the result is empty, so a name that opens with symbols does not start
    // with a hyphen.
    if (!out.empty() && out.size() < 32 && !hyphen) out += '-';
    hyphen = true;
  }
  size_t begin = out.find_first_not_of('-');
  // No usable character at all, as in a name of symbols only; SuggestID then falls back to
  // "profile".
  if (begin == std::string::npos) return "";
  // "Work!" has become "work-" by now; the cut drops that last hyphen.
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

// The caller holds mu_. A failed look at the disk is returned as an error, so an ID is never
// reported free on a guess.
base::Result<bool> Owner::IDAvailableLocked(const ID& id) {
  if (id == kDefaultID || reserved_.contains(id)) return false;
  std::string path = home_ + "/profiles/" + id;
  base::Result<fs::EntryType> type = fs::Inspect(path);
  if (!type.ok()) {
    return base::Wrapf(type.error(), "profiles: inspect Profile ID {}: {}", base::Quote(id), type.error().Message());
  }
  // Any entry keeps the ID: a live Profile, a removed Profile's kept folder, a stray file.
  return *type == fs::EntryType::kMissing;
}

base::Result<IDValidation> Owner::ValidateIDLocked(std::string_view id_in) {
  std::string id(base::strings::TrimSpace(id_in));
  // Returns before the disk is looked at, so text that breaks the ID rules is not built into a
  // path.
  if (!ValidID(id)) return IDValidation{false, false, std::string(Text(Msg::kIDSyntax))};
  bool available = TRY(IDAvailableLocked(id));
  if (available) return IDValidation{true, true, ""};
  return IDValidation{true, false, std::string(Text(id == kDefaultID ? Msg::kIDDefault : Msg::kIDInUse))};
}

base::Result<IDValidation> Owner::ValidateID(std::string_view id) {
  // Takes mu_ itself, so it must be called without it; CreateWith calls it before taking its own
  // lock.
  base::WriterLock lock(mu_);
  return ValidateIDLocked(id);
}

// Only proposes: nothing is reserved, and the ID can be taken before it is used. Creation
// therefore checks again.
base::Result<ID> Owner::SuggestID(std::string_view name) {
  std::string base_id = ProfileIDSlug(name);
  if (base_id.empty()) base_id = "profile";
  base::WriterLock lock(mu_);
  // Tries "work", then "work-2", "work-3" and so on, each built anew from the base.
  for (int64_t n = 1;; ++n) {
    std::string candidate = base_id;
    if (n > 1) {
      std::string suffix = fmt::format("-{}", n);
      // The base gives way to the number: 32 characters with "-2" are cut to 30, so the result is
      // 32 again.
      if (candidate.size() + suffix.size() > 32) candidate.resize(32 - suffix.size());
      candidate += suffix;
    }
    if (TRY(IDAvailableLocked(candidate))) return candidate;
  }
}

// Adds a message for the form to the known Profile errors. No error, an error that already carries
// form messages, and an unknown one come back as they are.
base::Error ExplainProfileError(base::Error err) {
  if (!err || base::As<formerrors::ListError>(err) != nullptr) return err;
  std::string field;
  Msg msg;
  if (base::Is(err, kErrIDUnavailable)) {
    field = "id";
    msg = Msg::kIDInUse;
  } else if (base::Is(err, kErrConfirmationMismatch)) {
    field = "confirmationName";
    msg = Msg::kRemovalNameChanged;
  } else if (base::Is(err, kErrProfileBusy)) {
    // No field is set here or in the branches below, so the message belongs to the form as a
    // whole.
    msg = Msg::kBusy;
  } else if (base::Is(err, kErrRootBackedNotRemovable)) {
    msg = Msg::kDefaultNotRemovable;
  } else if (base::Is(err, kErrProfileNotFound) || base::Is(err, kErrProfileRemoved)) {
    msg = Msg::kGone;
  } else {
    return err;
  }
  formerrors::List list;
  list.Add(field, std::string(Text(msg)));
  // The original error is joined in, not replaced, so its cause is kept beside the message.
  return base::Join(list.Err(), std::move(err));
}

// Expects a root without these folders: an existing one is an error, while an existing USER.md is
// accepted and left alone. On failure it leaves what it has made; CreateWith removes the whole
// stage.
base::Error Scaffold(const std::string& root, const Profile& profile) {
  for (const char* name : {"agents", "groups", "skills", "tasks", "output", "state"}) {
    std::string path = root + "/" + name;
    if (::mkdir(path.c_str(), 0755) != 0) {
      base::Error err = base::Errno("mkdir", path, errno);
      return base::Wrapf(err, "profiles: scaffold {}: {}", name, err.Message());
    }
  }
  std::string user = root + "/USER.md";
  // O_EXCL without O_TRUNC: the file is created empty or not touched at all.
  int fd = ::open(user.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    base::Error err = base::Errno("open", user, errno);
    return base::Wrapf(err, "profiles: scaffold shared user context: {}", err.Message());
  }
  TRY(WriteMetadata(root + "/profile.json", profile));
  if (base::Error err = WriteProfileOnboarding(root, OnboardingFile{1, true, false})) {
    return base::Wrapf(err, "profiles: initialize onboarding: {}", err.Message());
  }
  return {};
}

base::Result<Scope> Owner::Create(const CreateInput& input) { return CreateWith(nullptr, input); }

base::Result<Scope> Owner::CreatePrepared(const platform::imageasset::Prepared& image, const CreateInput& input) {
  return CreateWith(&image, input);
}

// Builds the whole Profile in a stage folder, renames it to its ID, then records it in the
// navigation. The checks before the lock gather every message for the form; those under it decide.
base::Result<Scope> Owner::CreateWith(const platform::imageasset::Prepared* upload, const CreateInput& input) {
  // The input check: every presentation message, then the ID's.
  std::string id(base::strings::TrimSpace(input.id));
  base::Result<PreparedPresentation> prepared =
      PreparePresentation(id, input.name, input.image, input.emoji, input.color);
  // Run even when the presentation was refused, so the user sees the ID's message in the same
  // answer.
  IDValidation check = TRY(ValidateID(id));
  if (!prepared.ok() || !check.valid || !check.available) {
    formerrors::List list;
    std::vector<base::Error> parts;
    if (!prepared.ok()) {
      list.errors = FormErrorsOf(prepared.error());
      parts.push_back(kErrInvalidProfile);
    }
    if (!check.valid || !check.available) {
      list.Add("id", check.reason);
      parts.push_back(check.valid ? base::Error(kErrIDUnavailable) : base::Error(kErrInvalidProfile));
    }
    // The form list goes to the front, though it is complete only after both checks have added to
    // it.
    parts.insert(parts.begin(), list.Err());
    return base::Join(std::move(parts));
  }
  const Presentation& p = prepared->presentation;

  base::WriterLock lock(mu_);
  // Checked again under the lock: another creation may have taken the ID meanwhile.
  if (!ValidID(id)) return ExplainProfileError(WrapSentinel(kErrInvalidProfile, "invalid id " + base::Quote(id)));
  if (!TRY(IDAvailableLocked(id))) return ExplainProfileError(WrapSentinel(kErrIDUnavailable, id));

  std::string profiles_dir = home_ + "/profiles";
  base::Result<std::string> made = MakeStage(profiles_dir);
  if (!made.ok()) return base::Wrapf(made.error(), "profiles: create staging root: {}", made.error().Message());
  const std::string stage = *made;
  // Until the stage is in place, every way out removes it again.
  auto abandon = [&](base::Error err) -> base::Error {
    // Runs with mu_ held. A failed cleanup is joined to the first error and does not hide it.
    base::Result<fs::Dir> dir = fs::Dir::OpenFollowing(profiles_dir);
    // RemoveAll gets the bare name: the cut drops the directory's path and the slash after it.
    base::Error cleanup = dir.ok() ? fs::RemoveAll(*dir, stage.substr(profiles_dir.size() + 1)) : dir.error();
    if (cleanup) cleanup = base::Wrapf(cleanup, "profiles: clean staging root: {}", cleanup.Message());
    return base::Join(std::move(err), std::move(cleanup));
  };

  // A prepared upload wins over a picture given in the input; null means neither is there.
  const platform::imageasset::Prepared* picture =
      upload != nullptr ? upload : (prepared->image ? &*prepared->image : nullptr);
  base::Result<std::string> image = MaterializeProfileImage(stage, id, p.image, picture);
  if (!image.ok()) {
    return abandon(base::Wrapf(image.error(), "profiles: store Profile image: {}", image.error().Message()));
  }
  Profile profile;
  profile.id = id;
  profile.name = p.name;
  // The reference returned by the storing step, not the one from the input.
  profile.image = *image;
  profile.emoji = p.emoji;
  profile.color = p.color;
  // All content is written before the rename, so no half-made Profile ever stands under its ID.
  if (base::Error err = Scaffold(stage, profile)) return abandon(std::move(err));
  std::string root = profiles_dir + "/" + id;
  // Never over an entry that appeared meanwhile (another process, a hand-made folder).
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0) {
    // Read errno first: the cleanup in abandon makes system calls that can overwrite it.
    base::Error err = base::Errno("rename", stage, errno);
    return abandon(base::Wrapf(err, "profiles: publish new Profile root: {}", err.Message()));
  }
  std::shared_ptr<OperationGate> gate = GateLocked(id);

  // The stage has become the Profile's root, so failures from here on return directly and not
  // through abandon.
  NavigationFile nav = TRY(ReadNavigation(navigation_at_));
  // Without a stored navigation, the default Profile is selected, not the new one.
  if (!nav.exists) {
    nav.format_version = 1;
    nav.selected_profile_id = std::string(kDefaultID);
  }
  // A new Profile has no main Agent yet: it shows the assistant. The stored selection stays.
  nav.agents[id] = std::string(kAssistantAgentID);
  if (base::Error err = WriteNavigation(navigation_at_, nav)) {
    return base::Wrapf(err, "profiles: persist created Profile navigation: {}", err.Message());
  }
  return Scope(std::move(profile), std::move(root), std::move(gate));
}

base::Result<Scope> Owner::Update(const ID& id, const CreateInput& input) { return UpdateWith(id, nullptr, input); }

base::Result<Scope> Owner::UpdatePrepared(const ID& id, const platform::imageasset::Prepared& image,
                                          const CreateInput& input) {
  return UpdateWith(id, &image, input);
}

// Checks the input first, then changes picture and metadata inside the Profile's mutation. mu_ is
// taken within that mutation, not around it; keep this order.
base::Result<Scope> Owner::UpdateWith(const ID& id, const platform::imageasset::Prepared* upload,
                                      const CreateInput& input) {
  PreparedPresentation prepared = TRY(PreparePresentation(id, input.name, input.image, input.emoji, input.color));
  base::Result<Scope> resolved = Resolve(id);
  if (!resolved.ok()) return ExplainProfileError(resolved.error());
  const platform::imageasset::Prepared* picture =
      upload != nullptr ? upload : (prepared.image ? &*prepared.image : nullptr);
  Scope updated;
  base::Error err = resolved->WithProfileMutation([&](const MutationToken&) -> base::Error {
    base::WriterLock lock(mu_);
    // Resolved anew under the lock: the Profile may have changed since the first look, and the
    // edit must start from its current state.
    Scope scope = TRY(ResolveLocked(id));
    base::Result<ReplacedImage> image =
        ReplaceProfileImage(scope.root, id, scope.profile.image, prepared.presentation.image, picture);
    if (!image.ok()) return base::Wrapf(image.error(), "profiles: store Profile image: {}", image.error().Message());
    // Starts from the stored Profile, so fields the form does not carry keep their values.
    Profile next = scope.profile;
    next.name = prepared.presentation.name;
    next.image = image->reference;
    next.emoji = prepared.presentation.emoji;
    next.color = prepared.presentation.color;
    if (base::Error write = WriteMetadata(MetadataPath(next), next)) {
      // The metadata still names the old picture, so the replacement is undone; an error from that
      // is joined to the first.
      return base::Join(base::Wrapf(write, "profiles: update presentation: {}", write.Message()), image->Undo());
    }
    scope.profile = next;
    updated = scope;
    // The old picture goes last, once the metadata names the new one; removed earlier, a failed
    // write would leave a reference to nothing.
    return CleanupReplacedProfileImage(scope.root, image->old_reference, image->reference);
  });
  if (err) return ExplainProfileError(std::move(err));
  return updated;
}

}  // namespace domain::profiles
