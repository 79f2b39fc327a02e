// Publishing a Profile (snapshot, review, push through the pending record), the recovery at
// start, the published-link reset, the catalog and pulling.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/package/sensitive.h"
#include "domain/profiles/public/package/capture.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

namespace formerrors = platform::formerrors;

constexpr std::string_view kRequiredTooLarge = "This required file is larger than the 8 MiB per-file publish limit.";
constexpr std::string_view kTooLarge = "This file is larger than the 8 MiB per-file publish limit.";
constexpr std::string_view kImageChoiceMessage = "Choose the published image, upload an image, or choose no image.";

struct Filtered {
  std::vector<package::SkippedPackageEntry> blocking;
  std::vector<package::SkippedPackageEntry> size_skipped;
  std::vector<package::SensitivePackageEntry> sensitive;
  bool sensitive_blocked = false;
};

// The size filter, then the sensitive filter, over one list; what stays keeps its order.
std::vector<package::DefinitionFile> FilterFiles(std::vector<package::DefinitionFile> files,
                                                 const std::set<std::string>& required,
                                                 const std::set<std::string>& selected, Filtered& out) {
  std::vector<package::DefinitionFile> sized;
  sized.reserve(files.size());
  for (package::DefinitionFile& f : files) {
    if (static_cast<int64_t>(f.content.size()) > package::kMaxFileBytes) {
      bool req = required.contains(f.path);
      (req ? out.blocking : out.size_skipped)
          .push_back(package::SkippedPackageEntry{f.path, std::string(req ? kRequiredTooLarge : kTooLarge)});
      continue;
    }
    sized.push_back(std::move(f));
  }
  package::FilteredFiles kept = package::FilterSensitiveFiles(std::move(sized), required, selected);
  out.sensitive.insert(out.sensitive.end(), kept.sensitive.begin(), kept.sensitive.end());
  out.sensitive_blocked = out.sensitive_blocked || kept.blocked;
  return std::move(kept.files);
}

// An archive without its record is what a publish killed before its commit point left; it is
// never read, and a push writes it anew. Under the distribution slot, so a push that is between
// writing the two files is never cut short.
base::Error RemoveOrphanArchive(const base::Context& ctx, const Scope& scope) {
  if (::access(PendingArtifactPath(scope).c_str(), F_OK) != 0) return {};
  DistributionSlot slot = TRY(scope.AcquireDistribution(ctx));
  if (TRY(ReadPendingPublish(scope))) return {};
  if (::unlink(PendingArtifactPath(scope).c_str()) != 0 && errno != ENOENT) {
    base::Error err = base::Errno("remove", PendingArtifactPath(scope), errno);
    return base::Wrapf(err, "profiles: clear pending publish: {}", err.Message());
  }
  return {};
}

bool ByPath(const package::SkippedPackageEntry& a, const package::SkippedPackageEntry& b) { return a.path < b.path; }

}  // namespace

base::Result<PackageSnapshot> Owner::BuildPackageSnapshot(const base::Context& ctx, const ID& profile_id,
                                                          const std::vector<std::string>& selection) {
  AgentDefinitionOwner* agents = nullptr;
  SkillDefinitionOwner* skills = nullptr;
  {
    base::ReaderLock lock(mu_);
    agents = agent_owner_;
    skills = skill_owner_;
  }
  if (agents == nullptr || skills == nullptr) return kErrContentCoordinationUnavailable;
  Scope scope = TRY(Resolve(profile_id));
  TRY(agents->PrepareProfileCapture(scope.profile.id));
  TRY(skills->PrepareProfileCapture(scope.profile.id));
  Snapshot hold = TRY(scope.AcquireSnapshot(ctx));

  // Only reading and filtering run under the snapshot.
  TRY(ctx.Err());
  package::PackageSources sources;
  sources.agents = TRY(agents->CaptureProfileDefinition(scope.profile.id));
  TRY(ctx.Err());
  std::vector<std::string> agent_ids;
  for (const package::AgentDefinition& a : sources.agents.agents) agent_ids.push_back(a.id);
  sources.skills = TRY(skills->CaptureProfileDefinition(scope.profile.id, agent_ids));
  TRY(ctx.Err());
  sources.presentation =
      package::PackagePresentation{scope.profile.name, scope.profile.image, scope.profile.emoji, scope.profile.color};

  std::vector<package::DefinitionFile> owned = sources.agents.files;
  for (const package::SkillDefinition& s : sources.skills.skills)
    owned.insert(owned.end(), s.files.begin(), s.files.end());
  package::ProfileCapture other = TRY(package::CaptureProfileFiles(ctx, owned, scope.root));
  owned.clear();

  const std::set<std::string> selected(selection.begin(), selection.end());
  const std::set<std::string> required = package::RequiredPackageFiles(sources);
  Filtered filtered;
  sources.agents.files = FilterFiles(std::move(sources.agents.files), required, selected, filtered);
  for (package::SkillDefinition& s : sources.skills.skills) {
    s.files = FilterFiles(std::move(s.files), required, selected, filtered);
  }
  std::vector<package::DefinitionFile> others = FilterFiles(std::move(other.files), required, selected, filtered);

  // The checks see every packaged file; the Profile's own files (nearly all of the bytes) are
  // lent to the list and taken back rather than copied.
  std::vector<package::DefinitionFile> packaged = sources.agents.files;
  for (const package::SkillDefinition& s : sources.skills.skills) {
    packaged.insert(packaged.end(), s.files.begin(), s.files.end());
  }
  const size_t lent = packaged.size();
  packaged.insert(packaged.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  package::RetainedLinks links = package::RetainResolvableLinks(packaged, {}, std::move(other.links), {});
  TRY(package::CheckPackageLimits(packaged, links.links));
  others.assign(std::make_move_iterator(packaged.begin() + static_cast<std::ptrdiff_t>(lent)),
                std::make_move_iterator(packaged.end()));
  packaged.clear();

  package::BuiltPackage built = package::BuildPackage(std::move(others), links.links, sources);
  if (built.error && !(filtered.blocking.size() > 0 && built.package.format_version != 0)) return built.error;

  PackageSnapshot snap;
  snap.scope = scope;
  std::vector<package::SkippedPackageEntry>& skipped = snap.preview.skipped_entries;
  skipped = sources.agents.skipped;
  skipped.insert(skipped.end(), sources.skills.skipped.begin(), sources.skills.skipped.end());
  skipped.insert(skipped.end(), other.skipped.begin(), other.skipped.end());
  skipped.insert(skipped.end(), links.skipped.begin(), links.skipped.end());
  skipped.insert(skipped.end(), filtered.size_skipped.begin(), filtered.size_skipped.end());
  std::stable_sort(skipped.begin(), skipped.end(), ByPath);
  hold.Release();

  std::vector<package::SkippedPackageEntry> skipped_entries = std::move(snap.preview.skipped_entries);
  snap.preview = profiles::PreviewFromDefinitions(scope.profile.id, built.package, sources.agents, sources.skills);
  snap.preview.skipped_entries = std::move(skipped_entries);
  snap.preview.blocking_entries = std::move(filtered.blocking);
  snap.preview.sensitive_entries = std::move(filtered.sensitive);
  snap.preview.publish_blocked = !snap.preview.blocking_entries.empty() || filtered.sensitive_blocked;
  snap.preview.review_token =
      TRY(package::PackageReviewToken(built.package.manifest.content_digest, snap.preview.skipped_entries,
                                      snap.preview.blocking_entries, snap.preview.sensitive_entries));
  snap.package = std::move(built.package);
  return snap;
}

base::Result<PackageSnapshot> Owner::PreparePushSnapshot(const base::Context& ctx, const ID& profile_id,
                                                         const std::vector<std::string>& selection,
                                                         package::Package* current) {
  Remote remote = TRY(DistributionDependencies(kPublishKind));
  PackageSnapshot snap = TRY(BuildPackageSnapshot(ctx, profile_id, selection));
  if (snap.scope.profile.color.empty()) {
    return base::Error::New("profiles: choose a color for this Profile before publishing it");
  }
  const std::string& linked = snap.scope.profile.published_profile_id;
  if (linked.empty()) return snap;
  accountapi::PublishedVersion inspected = TRY(remote.client->InspectCurrent(ctx, *remote.credential, linked));
  TRY(ValidateInspectedVersion(linked, inspected));
  VerifiedVersion published =
      TRY(DownloadProfileVersion(ctx, *remote.client, *remote.credential, linked, inspected.version));
  if (published.version.content_digest != inspected.content_digest) {
    return base::Error::New("profiles: downloaded current Profile version changed during push review");
  }
  std::map<std::string, std::string> descriptions = TRY(DescribePackagedSkills(published.package));
  AddPushChanges(descriptions, snap.preview, inspected.version, published.package.manifest);
  if (current != nullptr) *current = std::move(published.package);
  return snap;
}

base::Result<PushPreview> Owner::PreparePushWithSelection(const base::Context& ctx, const ID& profile_id,
                                                          const std::vector<std::string>& selection) {
  PackageSnapshot snap = TRY(PreparePushSnapshot(ctx, profile_id, selection, nullptr));
  return std::move(snap.preview);
}

base::Result<PushPreparation> Owner::PreparePushReview(const base::Context& ctx, const ID& profile_id,
                                                       const std::vector<std::string>& selection) {
  base::Result<PushPreview> page = PreparePushWithSelection(ctx, profile_id, selection);
  PushPreparation out;
  if (page.ok()) {
    out.review = std::move(*page);
    return out;
  }
  if (!base::Is(page.error(), kErrPublishedProfileUnavailable)) return page.error();
  out.reset = PushResetReview{};
  return out;
}

base::Result<ProfileChangePreview> Owner::PreviewPushChange(const base::Context& ctx,
                                                            const PreviewPushChangeInput& input) {
  package::Package published;
  PackageSnapshot snap = TRY(PreparePushSnapshot(ctx, input.profile_id, input.sensitive_selection_ids, &published));
  const PushPreview& page = snap.preview;
  if (input.expected_current_version != page.current_version || input.expected_review_token != page.review_token) {
    return base::Error::New(
        "profiles: the Profile changed after this review; select Review again before previewing files");
  }
  auto row = std::find_if(page.inventory_changes.begin(), page.inventory_changes.end(),
                          [&](const InventoryChange& r) { return r.path == input.path; });
  if (row == page.inventory_changes.end() || !row->previewable) {
    return base::Errorf("profiles: requested package entry {} is absent from this review or has no file preview",
                        base::Quote(input.path));
  }
  ProfileChangePreview out;
  out.title = input.path;
  out.kind = row->entry_kind;
  out.context = "publish";
  out.metadata = ProfileChangeMetadata("file", {input.path}, {{&published, ""}, {&snap.package, ""}});
  if (PackageFileContent(input.path, published) == nullptr && PackageFileContent(input.path, snap.package) == nullptr) {
    return out;
  }
  ProfileFilePreview file = TRY(NewProfileFilePreview(input.path, published, snap.package, nullptr));
  file.status = row->status;
  file.status_label = row->status_label;
  out.files.push_back(std::move(file));
  return out;
}

base::Result<std::map<std::string, std::string>> Owner::DescribePackagedSkills(const package::Package& pkg) {
  SkillDefinitionOwner* reader = nullptr;
  {
    base::ReaderLock lock(mu_);
    reader = skill_owner_;
  }
  if (reader == nullptr) return base::Error::New("profiles: Skill definition reader is unavailable");
  std::map<std::string, std::string> out;
  for (const package::SkillManifest& skill : pkg.manifest.skills) {
    const std::string* content = PackageFileContent(skill.root + "/SKILL.md", pkg);
    base::Result<std::string> description = reader->DescribeProfileSkill(content == nullptr ? "" : *content);
    if (!description.ok()) {
      return base::Wrapf(description.error(), "profiles: describe Skill {}: {}", base::Quote(skill.id),
                         description.error().Message());
    }
    out[skill.id] = std::move(*description);
  }
  return out;
}

base::Result<accountapi::PublishReceipt> Owner::Push(const base::Context& ctx, const PushInput& in) {
  PushInput input = in;
  input.changelog = std::string(base::strings::TrimSpace(input.changelog));
  std::string token = input.expected_review_token.empty() ? input.expected_content_digest : input.expected_review_token;
  if (input.changelog.empty() || token.empty()) {
    return base::Error::New("profiles: changelog and reviewed package token are required");
  }
  Scope scope = TRY(Resolve(input.profile_id));
  if (scope.profile.color.empty()) {
    return base::Error::New("profiles: choose a color for this Profile before publishing it");
  }
  DistributionSlot slot = TRY(scope.AcquireDistribution(ctx));
  scope = TRY(Resolve(input.profile_id));
  Remote remote = TRY(DistributionDependencies(kPublishKind));
  std::optional<ProfileWork> work = scope.AcquireProfileWork();
  if (!work) return kErrProfileRemoved;
  PackageSnapshot snap = TRY(BuildPackageSnapshot(ctx, input.profile_id, input.sensitive_selection_ids));
  if (snap.preview.review_token != token) {
    return base::Error::New("profiles: Profile changed after push preview; review it again");
  }
  if (snap.preview.publish_blocked) {
    return base::Error::New("profiles: resolve blocking publish problems before publishing");
  }
  std::optional<PendingPublish> stored = TRY(ReadPendingPublish(snap.scope));
  PendingPublish record = TRY(NewPendingPublish(input, snap));
  if (stored) {
    if (!SamePendingPublish(*stored, record)) return kErrDifferentPublishPending;
    record = std::move(*stored);
  } else {
    TRY(WritePendingPublish(snap.scope, record));
  }
  return FinishPendingPublish(ctx, &remote, snap.scope, record);
}

base::Result<accountapi::PublishReceipt> Owner::FinishPendingPublish(const base::Context& ctx, const Remote* remote,
                                                                     const Scope& scope, PendingPublish& record) {
  if (!record.receipt) {
    if (remote == nullptr) return base::Errorf("profiles: {} distribution is unavailable", kPublishKind);
    base::Result<accountapi::PublishReceipt> sent =
        record.kind == "first"
            ? remote->client->Publish(ctx, *remote->credential, record.artifact, record.changelog,
                                      record.idempotency_key)
            : remote->client->PushVersion(ctx, *remote->credential, record.published_profile_id, record.artifact,
                                          record.expected_current_version, record.changelog, record.idempotency_key);
    if (!sent.ok()) {
      if (!base::Is(sent.error(), kErrPublishedProfileAdvanced)) return sent.error();
      TRY(ClearPendingPublish(scope));
      return base::Error::Make<ReviewRequiredError>(std::string(kReviewAgainGuidance));
    }
    TRY(ValidatePublishReceipt(*sent, record));
    record.receipt = std::move(*sent);
    TRY(WritePendingPublish(scope, record));
  }
  const accountapi::PublishReceipt& receipt = *record.receipt;
  if (record.kind == "first") {
    TRY(LinkPublished(scope.profile.id, receipt.published_profile_id, receipt.version));
  } else {
    TRY(AdvancePublishedVersion(scope.profile.id, record.published_profile_id, record.expected_current_version,
                                receipt.version));
  }
  TRY(ClearPendingPublish(scope));
  return receipt;
}

base::Error Owner::RecoverPendingPublishes(const base::Context& ctx) {
  base::MutexLock recovery(publish_recovery_mu_);
  struct Item {
    Scope scope;
    PendingPublish record;
  };
  std::vector<Item> items;
  std::vector<Profile> listed = TRY(List());
  for (const Profile& p : listed) {
    Scope scope = TRY(Resolve(p.id));
    std::optional<PendingPublish> record = TRY(ReadPendingPublish(scope));
    if (record) {
      items.push_back(Item{std::move(scope), std::move(*record)});
    } else {
      TRY(RemoveOrphanArchive(ctx, scope));
    }
  }
  auto recover = [&](Item& item, const Remote* remote) -> base::Error {
    DistributionSlot slot = TRY(item.scope.AcquireDistribution(ctx));
    std::optional<ProfileWork> work = item.scope.AcquireProfileWork();
    if (!work) return kErrProfileRemoved;
    return FinishPendingPublish(ctx, remote, item.scope, item.record).error();
  };
  bool without_receipt = false;
  for (Item& item : items) {
    if (!item.record.receipt) {
      without_receipt = true;
      continue;
    }
    TRY(recover(item, nullptr));
  }
  if (!without_receipt) return {};
  Remote remote = TRY(DistributionDependencies(kPublishKind));
  for (Item& item : items) {
    if (item.record.receipt) continue;
    TRY(recover(item, &remote));
  }
  return {};
}

base::Result<Scope> Owner::ResetPublishedProfileLink(const base::Context& ctx,
                                                     const ResetPublishedProfileLinkInput& input) {
  if (!ValidID(input.profile_id) || !ValidPublishedProfileID(input.expected_published_profile_id) ||
      input.expected_base_version < 1) {
    return kErrInvalidProfile;
  }
  Scope scope = TRY(Resolve(input.profile_id));
  DistributionSlot slot = TRY(scope.AcquireDistribution(ctx));
  auto link_unchanged = [&](const Profile& p) -> base::Error {
    if (p.published_profile_id != input.expected_published_profile_id ||
        p.base_version != input.expected_base_version) {
      return base::Error::New("profiles: Published Profile link changed before reset");
    }
    return {};
  };
  scope = TRY(Resolve(input.profile_id));
  TRY(link_unchanged(scope.profile));
  if (TRY(ReadPendingPublish(scope))) return kErrDifferentPublishPending;
  Remote remote = TRY(DistributionDependencies(kPublishKind));
  base::Result<accountapi::PublishedVersion> current =
      remote.client->InspectCurrent(ctx, *remote.credential, input.expected_published_profile_id);
  if (current.ok()) {
    return base::Error::New("profiles: Published Profile is available; review it again before resetting");
  }
  if (!base::Is(current.error(), kErrPublishedProfileUnavailable)) return current.error();
  Scope updated;
  TRY(scope.WithProfileMutation([&](const MutationToken&) -> base::Error {
    base::WriterLock lock(mu_);
    Scope fresh = TRY(ResolveLocked(input.profile_id));
    TRY(link_unchanged(fresh.profile));
    fresh.profile.published_profile_id.clear();
    fresh.profile.base_version = 0;
    if (base::Error err = WriteMetadata(FilepathForMetadata(home_, fresh.profile), fresh.profile)) {
      return base::Wrapf(err, "profiles: reset Published Profile link: {}", err.Message());
    }
    updated = std::move(fresh);
    return {};
  }));
  return updated;
}

base::Result<accountapi::PublishedCatalogPage> Owner::PublishedCatalog(const base::Context& ctx,
                                                                       std::string_view cursor) {
  Remote remote = TRY(DistributionDependencies(kPullKind));
  return remote.client->Catalog(ctx, *remote.credential, cursor);
}

base::Result<Scope> Owner::Pull(const base::Context& ctx, const PullInput& input) {
  // The new Profile's form: every presentation and ID message, then the image choice's.
  std::string id(base::strings::TrimSpace(input.id));
  base::Result<PreparedPresentation> prepared = PreparePresentation(id, input.name, "", input.emoji, input.color);
  IDValidation check = TRY(ValidateID(id));
  formerrors::List list;
  bool invalid = false;
  bool unavailable = false;
  if (!prepared.ok()) {
    if (const auto* errors = base::As<formerrors::ListError>(prepared.error())) {
      list.errors = errors->list().errors;
    } else {
      return prepared.error();
    }
    invalid = true;
  }
  if (!check.valid || !check.available) {
    list.Add("id", check.reason);
    (check.valid ? unavailable : invalid) = true;
  }
  const std::string& choice = input.image_choice;
  bool no_upload = input.upload == nullptr;
  bool choice_ok =
      base::strings::TrimSpace(input.image).empty() &&
      ((choice == "none" && no_upload) || (choice == "uploaded" && !no_upload) || (choice == "published" && no_upload));
  if (!choice_ok) {
    list.Add("imageChoice", std::string(kImageChoiceMessage));
    invalid = true;
  }
  if (!list.errors.empty() || invalid || unavailable) {
    std::vector<base::Error> parts{list.Err()};
    if (invalid) parts.push_back(kErrInvalidProfile);
    if (unavailable) parts.push_back(kErrIDUnavailable);
    return base::Join(std::move(parts));
  }

  Remote remote = TRY(DistributionDependencies(kPullKind));
  TRY(ValidatePublishedProfileVersionIdentity(input.published_profile_id, input.version));
  VerifiedVersion download =
      TRY(DownloadProfileVersion(ctx, *remote.client, *remote.credential, input.published_profile_id, input.version));
  PulledVersion pulled;
  pulled.published_profile_id = input.published_profile_id;
  pulled.version = input.version;
  pulled.record = std::move(download.version);
  pulled.package = std::move(download.package);
  pulled.archive = std::move(download.archive);
  PullRequest request;
  request.published_profile_id = input.published_profile_id;
  request.version = input.version;
  request.id = id;
  request.name = prepared->presentation.name;
  request.emoji = prepared->presentation.emoji;
  request.color = prepared->presentation.color;
  request.image_choice = choice;
  request.upload = input.upload;
  base::Result<Scope> installed = InstallPackage(ctx, pulled, request);
  if (!installed.ok()) return ExplainProfileError(installed.error());
  return installed;
}

}  // namespace domain::profiles
