// Installing a pulled package as a new Profile: validated, ID reserved, staged, contents
// written, renamed into place, version cached, navigation written, gate registered.

#include "domain/profiles/public/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/package/install.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles {
namespace {

namespace formerrors = platform::formerrors;
namespace imageasset = platform::imageasset;

// The picture a pull stores, and the reference kept when it stores none.
struct PulledImage {
  std::optional<imageasset::Prepared> prepared;
  // Borrowed from the request, which has to outlive this object.
  const imageasset::Prepared* upload = nullptr;
  std::string reference;
  // Worked out on each call, not stored: a pointer to `prepared` would go stale when the struct is
  // moved or copied.
  const imageasset::Prepared* picture() const { return prepared ? &*prepared : upload; }
};

base::Result<PulledImage> PrepareImageChoice(const PullRequest& request, const package::Package& pkg) {
  PulledImage out;
  // Neither a picture nor a reference: the Profile starts without an image.
  if (request.image_choice == "none") return out;
  if (request.image_choice == "uploaded") {
    if (request.upload == nullptr) return base::Error::New("profiles: uploaded Profile image is missing");
    out.upload = request.upload;
    return out;
  }
  if (request.image_choice != "published") {
    return base::Errorf("profiles: unknown Profile image choice {}", base::Quote(request.image_choice));
  }
  const std::string& image = pkg.presentation.image;
  if (image.empty()) return out;
  // Anything that is not a managed name is kept as a plain reference, without looking for a file
  // in the package.
  if (!imageasset::IsManagedReference(image, kImagePrefix)) {
    out.reference = image;
    return out;
  }
  const package::PackageFile* file = nullptr;
  for (const package::PackageFile& f : pkg.files) {
    if (f.path == image) file = &f;
  }
  if (file == nullptr) return base::Error::New("profiles: packaged Profile image is missing");
  // Only the bytes are taken over; the name under which the Profile keeps them comes from storing
  // them later.
  out.prepared = TRY(imageasset::PrepareBytes(file->content));
  return out;
}

base::Error MakeFolder(const std::string& stage, const char* name) {
  std::string path = stage + "/" + name;
  // A folder that already exists is an error too, which fits a fresh stage.
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  base::Error err = base::Errno("mkdir", path, errno);
  return base::Wrapf(err, "profiles: scaffold pulled {}: {}", name, err.Message());
}

base::Error EnsureUserContext(const std::string& stage) {
  std::string user = stage + "/USER.md";
  // O_EXCL makes creation and the check for an existing file one step, so an existing USER.md is
  // never truncated. A new one is left empty.
  int fd = ::open(user.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  base::Error err = base::Errno("open", user, errno);
  return base::Wrapf(err, "profiles: scaffold shared user context: {}", err.Message());
}

}  // namespace

// Agents go first because the skill installer needs what they report as installed. Files are
// written under `stage`, while `final_root` tells the skill installer where they will live after
// the rename. The context is checked between the steps, and a failure leaves partial contents for
// the caller to remove.
base::Error InstallPackageContents(const base::Context& ctx, const std::string& final_root,
                                   AgentDefinitionInstaller& agents, SkillDefinitionInstaller& skills,
                                   const Scope& stage, const package::Package& pkg) {
  TRY(ctx.Err());
  package::PackageDefinitions defs = package::DefinitionsFromPackage(pkg);
  package::InstalledAgents installed =
      TRY(agents.InstallProfileDefinition(ctx, AgentInstall{stage, std::move(defs.agents)}));
  TRY(ctx.Err());
  TRY(skills.InstallProfileDefinition(
      ctx, SkillDefinitionInstall{stage, final_root, std::move(defs.skills), std::move(installed)}));
  TRY(ctx.Err());
  // The definitions keep package order, which validation made the sorted one.
  for (const package::DefinitionFile& f : defs.files) {
    TRY(package::InstallPackageFile(stage.root, f.path, f.content, f.mode));
  }
  return package::InstallPackageLinks(stage.root, pkg.manifest.links);
}

// The pointers are not owned. InstallPackage copies them under the lock and uses them after
// unlocking, so both must outlive any running install. While either is null, installs are refused.
void Owner::ConfigureDefinitionInstall(AgentDefinitionInstaller* agents, SkillDefinitionInstaller* skills) {
  base::WriterLock lock(mu_);
  agent_installer_ = agents;
  skill_installer_ = skills;
}

// Null is allowed and means that pulled versions are not cached.
void Owner::ConfigureVersionCache(PulledVersionCache* cache) {
  base::WriterLock lock(mu_);
  version_cache_ = cache;
}

base::Result<Scope> Owner::InstallPackage(const base::Context& ctx, const PulledVersion& download,
                                          const PullRequest& request) {
  const package::Package& pkg = download.package;
  TRY(package::ValidatePackage(pkg));
  TRY(ValidatePublishedProfileVersionIdentity(request.published_profile_id, request.version));
  std::string id(base::strings::TrimSpace(request.id));
  PreparedPresentation presentation = TRY(PreparePresentation(id, request.name, "", request.emoji, request.color));
  PulledImage image = TRY(PrepareImageChoice(request, pkg));

  AgentDefinitionInstaller* agents = nullptr;
  SkillDefinitionInstaller* skills = nullptr;
  PulledVersionCache* cache = nullptr;
  {
    // Checking the ID and reserving it happen under one lock, so two installs cannot both find the
    // same ID available. The slow work on disk then runs without the lock.
    base::WriterLock lock(mu_);
    agents = agent_installer_;
    skills = skill_installer_;
    cache = version_cache_;
    if (agents == nullptr || skills == nullptr) return kErrDefinitionInstallUnavailable;
    IDValidation check = TRY(ValidateIDLocked(id));
    if (!check.valid || !check.available) {
      formerrors::List list;
      list.Add("id", check.reason);
      // A well-formed ID that is taken gives kErrIDUnavailable, a malformed one
      // kErrInvalidProfile; either way the form error for "id" carries the reason.
      return base::Join(list.Err(), check.valid ? base::Error(kErrIDUnavailable) : base::Error(kErrInvalidProfile));
    }
    reserved_.insert(id);
  }
  // Every way out from here gives the ID back.
  struct Reservation {
    // The destructor takes `mu_` itself, so a lock held at return must be released before it runs.
    // The lock near the end is declared after `reservation` and is therefore destroyed first;
    // swapping the two would deadlock.
    Owner* owner;
    const std::string& id;
    ~Reservation() {
      base::WriterLock lock(owner->mu_);
      owner->reserved_.erase(id);
    }
  } reservation{this, id};

  Profile profile;
  profile.id = id;
  profile.name = presentation.presentation.name;
  profile.emoji = presentation.presentation.emoji;
  profile.color = presentation.presentation.color;
  profile.published_profile_id = request.published_profile_id;
  profile.base_version = request.version;
  auto gate = std::make_shared<OperationGate>();

  const std::string profiles_dir = home_ + "/profiles";
  const std::string final_root = profiles_dir + "/" + id;
  base::Result<std::string> made = MakeStage(profiles_dir);
  if (!made.ok()) return base::Wrapf(made.error(), "profiles: create pull staging root: {}", made.error().Message());
  const std::string stage = *made;
  // Removes the stage and joins a cleanup failure to the original error, so neither is lost. The
  // offset strips the parent and its slash: with "/h/profiles" (11 characters), "/h/profiles/x"
  // from position 12 is "x".
  auto abandon = [&](base::Error err) -> base::Error {
    base::Result<fs::Dir> dir = fs::Dir::OpenFollowing(profiles_dir);
    base::Error cleanup = dir.ok() ? fs::RemoveAll(*dir, stage.substr(profiles_dir.size() + 1)) : dir.error();
    if (cleanup) cleanup = base::Wrapf(cleanup, "profiles: clean pull staging root: {}", cleanup.Message());
    return base::Join(std::move(err), std::move(cleanup));
  };

  for (const char* name : {"tasks", "output", "state"}) {
    if (base::Error err = MakeFolder(stage, name)) return abandon(std::move(err));
  }
  // Comes before the metadata is written, because profile.json records the reference returned
  // here.
  base::Result<std::string> stored = MaterializeProfileImage(stage, id, image.reference, image.picture());
  if (!stored.ok()) {
    return abandon(base::Wrapf(stored.error(), "profiles: store pulled Profile image: {}", stored.error().Message()));
  }
  profile.image = *stored;
  if (base::Error err = EnsureUserContext(stage)) return abandon(std::move(err));
  if (base::Error err = WriteMetadata(stage + "/profile.json", profile)) return abandon(std::move(err));
  // The scope given to the installers has the stage as its root, since the final folder does not
  // exist yet.
  if (base::Error err = InstallPackageContents(ctx, final_root, *agents, *skills, Scope(profile, stage, gate), pkg)) {
    return abandon(std::move(err));
  }
  // Never over an entry that appeared meanwhile (another process, a hand-made folder).
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, final_root.c_str(), RENAME_NOREPLACE) != 0) {
    base::Error err = base::Errno("rename", stage, errno);
    return abandon(base::Wrapf(err, "profiles: publish pulled Profile root: {}", err.Message()));
  }
  // The Profile exists from here on, whatever fails later.
  if (cache != nullptr) {
    // A cache failure is only logged and does not fail the install.
    if (base::Error err = cache->Store(id, download)) {
      base::log::Printf("tarnwick: cache pulled Profile version: {}", err.Message());
    }
  }

  base::WriterLock lock(mu_);
  // Reading, changing and writing the navigation happen under one lock, so no other holder of
  // `mu_` can slip a change in between. An error from here on returns without `abandon`, as the
  // stage has already become the Profile.
  NavigationFile nav = TRY(ReadNavigation(navigation_at_));
  // With no file yet, the new one starts with the default Profile selected, not the pulled one.
  if (!nav.exists) {
    nav.format_version = 1;
    nav.selected_profile_id = std::string(kDefaultID);
  }
  // A pulled Profile never becomes any window's selection by itself.
  nav.agents[id] = "main";
  if (base::Error err = WriteNavigation(navigation_at_, nav)) {
    return base::Wrapf(err, "profiles: persist pulled Profile navigation: {}", err.Message());
  }
  // Discovery may already have made a gate for the new folder since the rename: that one stays,
  // so the Profile never has two.
  auto [it, inserted] = gates_.emplace(id, gate);
  return Scope(std::move(profile), final_root, it->second);
}

}  // namespace domain::profiles
