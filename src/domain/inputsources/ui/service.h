/*
 * Defines the JSON messages exchanged with the page, the service that answers them and the adapter
 * for window drops. Each message struct is followed by TW_JSON_FIELDS, which ties its members to
 * the camelCase keys the page uses. Replies pair a payload with an InputSourceFailure, and the
 * payload keeps its defaults when the failure is set. Lists in replies are optional so that null,
 * meaning no answer, differs from an empty array.
 */
#pragma once
// The input-sources UI service ("inputsources.InputSourcesService"): browser uploads into an
// Agent's output folder through the owner of the caller's Profile, and the native picker of
// existing host files and folders (window only). Refusals of the upload protocol come back in
// the reply's "failure" with a successful call; the caller identity keys every upload.
// DropAdapter turns files dropped on the native window into "input-sources:dropped".

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/inputsources/owner.h"
#include "domain/inputsources/public/ui/values.h"
#include "platform/webapp/runtime/event.h"

namespace domain::inputsources::ui {

// Held by value in the replies and in the drop event, so it is sent on success as well, as two
// empty strings. The page has to test the code, not whether the member is there.
struct InputSourceFailure {
  std::string code;  // empty: success
  std::string message;
};
// The quoted keys are the contract with the page. A C++ member can be renamed freely if its
// pointer here follows, but changing a key breaks the page.
TW_JSON_FIELDS(InputSourceFailure, base::json::Field("code", &InputSourceFailure::code),
               base::json::Field("message", &InputSourceFailure::message))

struct InspectUploadsRequest {
  std::string profile_id;
  // Takes part in choosing the Owner: with Profile p1, "main" is served by p1's Owner and
  // "assistant" by the global one.
  std::string agent_id;
};
TW_JSON_FIELDS(InspectUploadsRequest, base::json::Field("profileId", &InspectUploadsRequest::profile_id),
               base::json::Field("agentId", &InspectUploadsRequest::agent_id))

struct UploadFileSlice {
  // Position of the bytes within the file. For a five-byte file, one slice at offset 0 covers
  // everything.
  int64_t offset = 0;
  // Base64 text in the JSON, raw bytes in memory: "aGVsbG8=" arrives as the five bytes of "hello".
  base::Base64Bytes bytes;
};
TW_JSON_FIELDS(UploadFileSlice, base::json::Field("offset", &UploadFileSlice::offset),
               base::json::Field("bytes", &UploadFileSlice::bytes))

struct UploadManifestItem {
  std::string client_id;
  std::string kind;
  std::string name;
  int64_t size = 0;
  int64_t last_modified_ms = 0;
  // Handed to the Owner in the order received, each with its offset.
  std::vector<UploadFileSlice> identity_slices;
};
TW_JSON_FIELDS(UploadManifestItem, base::json::Field("clientId", &UploadManifestItem::client_id),
               base::json::Field("kind", &UploadManifestItem::kind),
               base::json::Field("name", &UploadManifestItem::name),
               base::json::Field("size", &UploadManifestItem::size),
               base::json::Field("lastModifiedMs", &UploadManifestItem::last_modified_ms),
               base::json::Field("identitySlices", &UploadManifestItem::identity_slices))

struct BeginUploadsRequest {
  std::string profile_id;
  // Chosen by the page and distinct per caller: two sessions that both send "b" get two batches
  // with different item IDs.
  std::string batch_id;
  std::string target_id;
  std::string agent_id;
  // Passed to the Owner unchanged; empty when the page leaves the key out.
  std::string recovery_item_id;
  std::vector<UploadManifestItem> files;
};
TW_JSON_FIELDS(BeginUploadsRequest, base::json::Field("profileId", &BeginUploadsRequest::profile_id),
               base::json::Field("batchId", &BeginUploadsRequest::batch_id),
               base::json::Field("targetId", &BeginUploadsRequest::target_id),
               base::json::Field("agentId", &BeginUploadsRequest::agent_id),
               base::json::Field("recoveryItemId", &BeginUploadsRequest::recovery_item_id),
               base::json::Field("files", &BeginUploadsRequest::files))

struct AppendUploadChunkRequest {
  std::string profile_id;
  std::string item_id;
  // Where this chunk starts in the file. The service forwards it unchanged and leaves the
  // judgement to the Owner.
  int64_t offset = 0;
  // Base64 makes the request a third larger than the data: 262144 bytes take 349528 characters.
  base::Base64Bytes bytes;
};
TW_JSON_FIELDS(AppendUploadChunkRequest, base::json::Field("profileId", &AppendUploadChunkRequest::profile_id),
               base::json::Field("itemId", &AppendUploadChunkRequest::item_id),
               base::json::Field("offset", &AppendUploadChunkRequest::offset),
               base::json::Field("bytes", &AppendUploadChunkRequest::bytes))

struct UploadItemRequest {
  // Serves both CancelUpload and AcknowledgeUpload. There is no agent ID, because the Owner is
  // found from the Profile, the caller and the item.
  std::string profile_id;
  std::string item_id;
};
TW_JSON_FIELDS(UploadItemRequest, base::json::Field("profileId", &UploadItemRequest::profile_id),
               base::json::Field("itemId", &UploadItemRequest::item_id))

struct PickExistingRequest {
  std::string profile_id;
  // Must contain something other than white space. The reply does not repeat it, so the page has
  // to remember which target it asked for.
  std::string target_id;
  // The desktop's chooser opens files or folders, not both at once: true asks for folders.
  bool folders = false;
};
// The folders key is left out when false, and a request without it reads as false, so a plain
// request opens the file chooser.
TW_JSON_FIELDS(PickExistingRequest, base::json::Field("profileId", &PickExistingRequest::profile_id),
               base::json::Field("targetId", &PickExistingRequest::target_id),
               base::json::OmitEmpty("folders", &PickExistingRequest::folders))

struct UploadItemValue {
  std::string client_id;
  // The ID that AppendUploadChunk, CancelUpload and AcknowledgeUpload expect.
  std::string item_id;
  std::string name;
  // Reads "ready" once the whole file has arrived; from then on the upload can be acknowledged but
  // no longer cancelled.
  std::string state;
  // ToValue fills these three numbers by position, so keep their order in step with it.
  int64_t declared_size = 0;
  int64_t max_chunk_bytes = 0;
  int64_t acknowledged_offset = 0;
  InputSourceValue source;  // every member empty until ready
};
TW_JSON_FIELDS(UploadItemValue, base::json::Field("clientId", &UploadItemValue::client_id),
               base::json::Field("itemId", &UploadItemValue::item_id),
               base::json::Field("name", &UploadItemValue::name), base::json::Field("state", &UploadItemValue::state),
               base::json::Field("declaredSize", &UploadItemValue::declared_size),
               base::json::Field("maxChunkBytes", &UploadItemValue::max_chunk_bytes),
               base::json::Field("acknowledgedOffset", &UploadItemValue::acknowledged_offset),
               base::json::Field("source", &UploadItemValue::source))

struct UploadBatchValue {
  // Empty for a batch of the global Owner, whatever Profile the request named.
  std::string profile_id;
  std::string batch_id;
  std::string target_id;
  std::string agent_id;
  // Null only in a batch that was not filled, as in a BeginUploads reply with a failure; a filled
  // batch has an array.
  std::optional<std::vector<UploadItemValue>> items;
};
TW_JSON_FIELDS(UploadBatchValue, base::json::Field("profileId", &UploadBatchValue::profile_id),
               base::json::Field("batchId", &UploadBatchValue::batch_id),
               base::json::Field("targetId", &UploadBatchValue::target_id),
               base::json::Field("agentId", &UploadBatchValue::agent_id),
               base::json::Field("items", &UploadBatchValue::items))

struct UploadSnapshot {
  // InspectUploads fills this struct by position, so a new member belongs at the end or needs a
  // change there too.
  int64_t max_items = 0;
  int64_t max_file_bytes = 0;
  int64_t max_chunk_bytes = 0;
  int64_t identity_slice_bytes = 0;
  // Also false in a reply with a failure, so the page should look at the failure first.
  bool uploads_available = false;
  std::string uploads_unavailable_reason;
  // Null beside a failure, an empty array when the caller has no batches.
  std::optional<std::vector<UploadBatchValue>> batches;
};
TW_JSON_FIELDS(UploadSnapshot, base::json::Field("maxItems", &UploadSnapshot::max_items),
               base::json::Field("maxFileBytes", &UploadSnapshot::max_file_bytes),
               base::json::Field("maxChunkBytes", &UploadSnapshot::max_chunk_bytes),
               base::json::Field("identitySliceBytes", &UploadSnapshot::identity_slice_bytes),
               base::json::Field("uploadsAvailable", &UploadSnapshot::uploads_available),
               base::json::Field("uploadsUnavailableReason", &UploadSnapshot::uploads_unavailable_reason),
               base::json::Field("batches", &UploadSnapshot::batches))

struct InspectUploadsResponse {
  UploadSnapshot snapshot;
  InputSourceFailure failure;
};
TW_JSON_FIELDS(InspectUploadsResponse, base::json::Field("snapshot", &InspectUploadsResponse::snapshot),
               base::json::Field("failure", &InspectUploadsResponse::failure))

struct BeginUploadsResponse {
  // With a failure set, this holds empty IDs and null items.
  UploadBatchValue batch;
  InputSourceFailure failure;
};
TW_JSON_FIELDS(BeginUploadsResponse, base::json::Field("batch", &BeginUploadsResponse::batch),
               base::json::Field("failure", &BeginUploadsResponse::failure))

struct AppendUploadChunkResponse {
  UploadItemValue item;
  InputSourceFailure failure;
};
TW_JSON_FIELDS(AppendUploadChunkResponse, base::json::Field("item", &AppendUploadChunkResponse::item),
               base::json::Field("failure", &AppendUploadChunkResponse::failure))

struct CancelUploadResponse {
  // Stays false when the Owner refuses, with the reason in failure.
  bool canceled = false;
  InputSourceFailure failure;
};
TW_JSON_FIELDS(CancelUploadResponse, base::json::Field("canceled", &CancelUploadResponse::canceled),
               base::json::Field("failure", &CancelUploadResponse::failure))

struct AcknowledgeUploadResponse {
  bool acknowledged = false;
  InputSourceFailure failure;
};
TW_JSON_FIELDS(AcknowledgeUploadResponse, base::json::Field("acknowledged", &AcknowledgeUploadResponse::acknowledged),
               base::json::Field("failure", &AcknowledgeUploadResponse::failure))

struct PickExistingResponse {
  // Has three outcomes: a list on success, null with a failure code on error, and null with an
  // empty code when the user cancelled the dialog.
  std::optional<std::vector<InputSourceValue>> input_sources;
  InputSourceFailure failure;
};
TW_JSON_FIELDS(PickExistingResponse, base::json::Field("inputSources", &PickExistingResponse::input_sources),
               base::json::Field("failure", &PickExistingResponse::failure))

struct InputSourcesDroppedEvent {
  // This and target_id repeat what the drop handler was given, so the page can route the result to
  // the form that was dropped on.
  std::string profile_id;
  std::string target_id;
  // A drop cannot be cancelled, so null here comes with a failure.
  std::optional<std::vector<InputSourceValue>> input_sources;
  InputSourceFailure failure;
};
TW_JSON_FIELDS(InputSourcesDroppedEvent, base::json::Field("profileId", &InputSourcesDroppedEvent::profile_id),
               base::json::Field("targetId", &InputSourcesDroppedEvent::target_id),
               base::json::Field("inputSources", &InputSourcesDroppedEvent::input_sources),
               base::json::Field("failure", &InputSourcesDroppedEvent::failure))
inline constexpr platform::webapp::runtime::EventType<InputSourcesDroppedEvent> kEventInputSourcesDropped{
    "input-sources:dropped"};

// The picker of files, or of folders: chosen host paths, empty when the user cancelled.
using PickFunc = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, bool folders)>;

// Keeps no upload state of its own; that lives in the Owners. The picker is the only member that
// changes after construction, and no lock guards it.
class InputSourcesService {
 public:
  // `owners` and `referenced_files` (may be null: no previews) outlive the service.
  InputSourcesService(const ProfileOwners* owners, referencedfiles::Manager* referenced_files)
      : owners_(owners), referenced_files_(referenced_files) {}

  base::Result<InspectUploadsResponse> InspectUploads(const base::Context& ctx, const InspectUploadsRequest& req);
  base::Result<BeginUploadsResponse> BeginUploads(const base::Context& ctx, const BeginUploadsRequest& req);
  base::Result<AppendUploadChunkResponse> AppendUploadChunk(const base::Context& ctx,
                                                            const AppendUploadChunkRequest& req);
  base::Result<CancelUploadResponse> CancelUpload(const base::Context& ctx, const UploadItemRequest& req);
  base::Result<AcknowledgeUploadResponse> AcknowledgeUpload(const base::Context& ctx, const UploadItemRequest& req);
  base::Result<PickExistingResponse> PickExisting(const base::Context& ctx, const PickExistingRequest& req);
  // Sets the picker to the framework's open dialog ("Choose Input sources", for several files
  // or several folders). Never fails.
  base::Error ServiceStartup(const base::Context& ctx);

  // The input sources of picked or dropped paths, or the failure.
  PickExistingResponse ResolveExistingFor(const std::string& profile_id, const std::vector<std::string>& paths);
  // For tests: the picker without a running framework.
  void SetPicker(PickFunc pick) { pick_ = std::move(pick); }

 private:
  base::Result<std::shared_ptr<Owner>> Owners(const std::function<base::Result<std::shared_ptr<Owner>>()>& pick) const;
  // These are members and not free functions because the preview of a ready item needs
  // referenced_files_.
  UploadItemValue ToValue(const UploadItem& item) const;
  UploadBatchValue ToValue(const Batch& batch, const std::string& profile_id) const;

  // When null, the upload methods fail with kErrOwnersNotConfigured, while ResolveExistingFor
  // reports storage as unavailable.
  const ProfileOwners* owners_;
  referencedfiles::Manager* referenced_files_;
  PickFunc pick_;  // set once at start-up, before the first call
};

// Files dropped on the native window, as the window host's drop handler.
class DropAdapter {
 public:
  // The service is not owned and must outlive the adapter. Null is accepted: Event then reports a
  // storage failure for each drop.
  explicit DropAdapter(InputSourcesService* service) : service_(service) {}
  platform::webapp::runtime::Event Event(const std::string& profile_id, const std::string& target_id,
                                         const std::vector<std::string>& paths) const;

 private:
  InputSourcesService* service_;
};

// The failure members of an upload protocol error; file-system failures are logged and
// answered with one sentence.
InputSourceFailure ToInputSourceFailure(const base::Error& err);

}  // namespace domain::inputsources::ui
