/*
 * Turns web requests into calls on an upload Owner and turns its answers back into reply values.
 * An upload method resolves the caller and the Owner, then makes one Owner call. Errors before
 * that call fail the method as a whole, while an error of the Owner call itself goes through
 * ToInputSourceFailure into the reply. Picked and dropped paths share ResolveExistingFor, which
 * puts its errors into the reply. PickExisting needs a picker, so ServiceStartup or SetPicker must
 * have run first.
 */
#include "domain/inputsources/ui/service.h"

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/callorigin/callorigin.h"
#include "platform/webapp/runtime/application.h"

namespace domain::inputsources::ui {

namespace {

// Used on the upload, picker and drop routes alike, so storage trouble reads the same to the user
// wherever it occurs.
constexpr const char* kStorageUnavailable = "upload storage is temporarily unavailable; try again";

InputSourceFailure FailureOf(std::string_view code, std::string message) {
  return {std::string(code), std::move(message)};
}

}  // namespace

InputSourceValue ToInputSourceValue(const Source& s, referencedfiles::Manager* manager) {
  InputSourceValue v{s.kind, s.path, s.display_path, std::nullopt};
  // Only files are offered for a preview, and only when a manager was given. A folder keeps
  // nullopt, which the page receives as null.
  if (s.kind == kKindFile && manager != nullptr) v.image_preview = manager->ProjectInputSourcePreview({s.kind, s.path});
  return v;
}

InputSourceFailure ToInputSourceFailure(const base::Error& err) {
  // As yields null when the error is not a Failure. A Failure with a code such as size-exceeded
  // keeps its own message; a plain error like "disk on fire" and a Failure coded
  // kFilesystemUnavailable both fall through to the log and the fixed sentence.
  const Failure* f = base::As<Failure>(err);
  if (f != nullptr && f->code() != code::kFilesystemUnavailable) return {f->code(), f->message()};
  base::log::Printf("input sources: upload storage failure: {}", err);
  return FailureOf(code::kFilesystemUnavailable, kStorageUnavailable);
}

UploadItemValue InputSourcesService::ToValue(const UploadItem& item) const {
  // Filled by position, with runs of strings and of int64 members: reordering UploadItemValue
  // would swap values here without a compile error.
  UploadItemValue v{item.client_id,
                    item.item_id,
                    item.name,
                    item.state,
                    item.declared_size,
                    item.max_chunk_bytes,
                    item.acknowledged_offset,
                    {}};
  // An item without a source keeps the default value, so the page gets an object with empty
  // strings rather than null.
  if (item.source.has_value()) v.source = ToInputSourceValue(*item.source, referenced_files_);
  return v;
}

// Callers pass the Owner's own ProfileID, not the one in the request. The two differ for the
// global Owner, whose batches carry an empty ID even when the request named p1.
UploadBatchValue InputSourcesService::ToValue(const Batch& batch, const std::string& profile_id) const {
  // The vector is created up front, so a batch without items is sent as an empty array and not as
  // null.
  UploadBatchValue v{profile_id, batch.batch_id, batch.target_id, batch.agent_id, std::vector<UploadItemValue>{}};
  for (const UploadItem& item : batch.items) v.items->push_back(ToValue(item));
  return v;
}

base::Result<InspectUploadsResponse> InputSourcesService::InspectUploads(const base::Context& ctx,
                                                                         const InspectUploadsRequest& req) {
  if (owners_ == nullptr) return kErrOwnersNotConfigured;
  // TRY hands the error straight back, so an unknown Profile or a context without a caller fails
  // the call instead of filling the reply's failure.
  std::shared_ptr<Owner> owner = TRY(owners_->ForAgent(req.profile_id, req.agent_id));
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  InspectUploadsResponse out;
  base::Result<Snapshot> snap = owner->Inspect({caller, req.agent_id});
  if (!snap.ok()) {
    // The snapshot stays at its defaults here: limits of 0, uploads_available false and batches
    // null.
    out.failure = ToInputSourceFailure(snap.error());
    return out;
  }
  // Also filled by position; the first four values are all int64, so their order must match
  // UploadSnapshot.
  out.snapshot = {snap->max_items,
                  snap->max_file_bytes,
                  snap->max_chunk_bytes,
                  snap->identity_slice_bytes,
                  snap->uploads_available,
                  snap->uploads_unavailable_reason,
                  std::vector<UploadBatchValue>{}};
  for (const UploadBatch& b : snap->batches) out.snapshot.batches->push_back(ToValue(b, owner->ProfileID()));
  return out;
}

base::Result<BeginUploadsResponse> InputSourcesService::BeginUploads(const base::Context& ctx,
                                                                     const BeginUploadsRequest& req) {
  if (owners_ == nullptr) return kErrOwnersNotConfigured;
  std::shared_ptr<Owner> owner = TRY(owners_->ForAgent(req.profile_id, req.agent_id));
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  // The caller identity comes from the call context; the request has no field for it. The trailing
  // empty list is filled by the loop below.
  BeginRequest begin{caller, req.batch_id, req.target_id, req.agent_id, req.recovery_item_id, {}};
  for (const UploadManifestItem& f : req.files) {
    ManifestItem m{f.client_id, f.kind, f.name, f.size, f.last_modified_ms, {}};
    for (const UploadFileSlice& s : f.identity_slices) m.identity_slices.push_back({s.offset, s.bytes.data});
    begin.files.push_back(std::move(m));
  }
  BeginUploadsResponse out;
  base::Result<Batch> batch = owner->Begin(begin);
  if (!batch.ok()) {
    out.failure = ToInputSourceFailure(batch.error());
    return out;
  }
  out.batch = ToValue(*batch, owner->ProfileID());
  return out;
}

base::Result<AppendUploadChunkResponse> InputSourcesService::AppendUploadChunk(const base::Context& ctx,
                                                                               const AppendUploadChunkRequest& req) {
  if (owners_ == nullptr) return kErrOwnersNotConfigured;
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  // The request names no agent, so the Owner is looked up by caller and item ID, and the caller
  // has to be resolved first. This is the reverse of the order in InspectUploads and BeginUploads.
  std::shared_ptr<Owner> owner = TRY(owners_->ForUpload(req.profile_id, caller, req.item_id));
  AppendUploadChunkResponse out;
  base::Result<UploadItem> item = owner->Append({caller, req.item_id, req.offset, req.bytes.data});
  if (!item.ok()) {
    out.failure = ToInputSourceFailure(item.error());
    return out;
  }
  // This is the item as the Owner returns it after the chunk. When a five-byte file gets its five
  // bytes in one chunk, the state is already ready and the source is filled.
  out.item = ToValue(*item);
  return out;
}

base::Result<CancelUploadResponse> InputSourcesService::CancelUpload(const base::Context& ctx,
                                                                     const UploadItemRequest& req) {
  if (owners_ == nullptr) return kErrOwnersNotConfigured;
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  std::shared_ptr<Owner> owner = TRY(owners_->ForUpload(req.profile_id, caller, req.item_id));
  CancelUploadResponse out;
  // The error tests true when there is one. Cancelling a ready item is such a case: canceled stays
  // false and the failure carries the code "canceled".
  if (base::Error err = owner->Cancel({caller, req.item_id})) {
    out.failure = ToInputSourceFailure(err);
    return out;
  }
  out.canceled = true;
  return out;
}

base::Result<AcknowledgeUploadResponse> InputSourcesService::AcknowledgeUpload(const base::Context& ctx,
                                                                               const UploadItemRequest& req) {
  if (owners_ == nullptr) return kErrOwnersNotConfigured;
  std::string caller = TRY(platform::callorigin::CallerID(ctx));
  std::shared_ptr<Owner> owner = TRY(owners_->ForUpload(req.profile_id, caller, req.item_id));
  AcknowledgeUploadResponse out;
  // Once its only item is acknowledged, a batch is absent from the caller's next InspectUploads.
  if (base::Error err = owner->Acknowledge({caller, req.item_id})) {
    out.failure = ToInputSourceFailure(err);
    return out;
  }
  out.acknowledged = true;
  return out;
}

base::Result<PickExistingResponse> InputSourcesService::PickExisting(const base::Context& ctx,
                                                                     const PickExistingRequest& req) {
  // Comes first so that a browser session is refused before a dialog can open on the host's
  // screen.
  TRY(platform::callorigin::RequireNative(ctx));
  PickExistingResponse out;
  // A target of spaces counts as missing and is refused before the dialog opens. The target is
  // only checked here; it is neither passed on nor returned.
  if (base::strings::TrimSpace(req.target_id).empty()) {
    out.failure = FailureOf(code::kInvalidRequest, "Input source target is required");
    return out;
  }
  // Calling an empty std::function would throw, so a missing picker becomes an error result and
  // takes the same path as a failed dialog.
  base::Result<std::vector<std::string>> picked =
      pick_ ? pick_(ctx, req.folders) : base::Result<std::vector<std::string>>(base::Error::New("no picker"));
  if (!picked.ok()) {
    base::log::Printf("input sources: picker: {}", picked.error());
    out.failure =
        FailureOf(code::kFilesystemUnavailable, "Input source selection is temporarily unavailable; try again");
    return out;
  }
  // A cancelled dialog gives a null list and an empty failure code, which is how the page tells it
  // from a failure.
  if (picked->empty()) return out;
  return ResolveExistingFor(req.profile_id, *picked);
}

PickExistingResponse InputSourcesService::ResolveExistingFor(const std::string& profile_id,
                                                             const std::vector<std::string>& paths) {
  PickExistingResponse out;
  // Too many paths are refused as a whole, not cut down: with a limit of 20, a list of 21 yields
  // no sources at all.
  if (paths.size() > static_cast<size_t>(kMaxUploadItems)) {
    out.failure = FailureOf(code::kTooManyItems, fmt::format("choose at most {} Input sources", kMaxUploadItems));
    return out;
  }
  // This method returns a plain reply and not a Result, so missing owners become a failure in the
  // reply too. The drop route relies on that, since it has no call to fail.
  base::Result<std::shared_ptr<Owner>> owner = owners_ != nullptr
                                                   ? owners_->ForProfile(profile_id)
                                                   : base::Result<std::shared_ptr<Owner>>(kErrOwnersNotConfigured);
  if (!owner.ok()) {
    base::log::Printf("input sources: owner of Profile {}: {}", base::Quote(profile_id), owner.error());
    out.failure = FailureOf(code::kFilesystemUnavailable, kStorageUnavailable);
    return out;
  }
  base::Result<std::vector<Source>> sources = (*owner)->Resolve(paths);
  if (!sources.ok()) {
    // One path that cannot be resolved refuses the whole list. The error's own text goes to the
    // page, unlike the storage failures above.
    out.failure = FailureOf(code::kInvalidRequest, sources.error().Message());
    return out;
  }
  // Creates the list before filling it, so that success is never sent as null.
  out.input_sources.emplace();
  for (const Source& s : *sources) out.input_sources->push_back(ToInputSourceValue(s, referenced_files_));
  return out;
}

base::Error InputSourcesService::ServiceStartup(const base::Context& ctx) {
  platform::webapp::runtime::Application* app = platform::webapp::runtime::RunningApplication(ctx);
  // Captures the application pointer but not the start-up context; each dialog uses the context of
  // its own call. Without a running application the picker is still installed and reports an error
  // when used.
  pick_ = [app](const base::Context& call, bool folders) -> base::Result<std::vector<std::string>> {
    if (app == nullptr) return base::Error::New("Input source picker is unavailable");
    // Files and folders are opposites: folders false asks for files only, folders true for folders
    // only.
    return app->OpenFiles(call, {.title = "Choose Input sources",
                                 .files = !folders,
                                 .folders = folders,
                                 .multiple = true,
                                 .create_folders = true});
  };
  return {};
}

platform::webapp::runtime::Event DropAdapter::Event(const std::string& profile_id, const std::string& target_id,
                                                    const std::vector<std::string>& paths) const {
  InputSourcesDroppedEvent e{profile_id, target_id, std::nullopt, {}};
  // A missing service still produces an event, so the page hears about the drop in either case.
  if (service_ == nullptr) {
    e.failure = FailureOf(code::kFilesystemUnavailable, kStorageUnavailable);
  } else {
    PickExistingResponse r = service_->ResolveExistingFor(profile_id, paths);
    e.input_sources = std::move(r.input_sources);
    e.failure = std::move(r.failure);
  }
  return platform::webapp::runtime::MakeEvent(kEventInputSourcesDropped, e);
}

}  // namespace domain::inputsources::ui
