#pragma once
// The runtime calls of a chunked picture upload, as every UI service that takes pictures binds
// them: Begin, Append and Cancel keep per-caller sessions keyed by the call's origin, and the
// finished picture is taken out once the form that uses it is saved. A failure the user can act
// on (a picture that is none, an upload that is gone) becomes a form error on the service's own
// field; anything else is returned as it is.
//
// A service derives from UploadCalls and binds the three calls under its own names:
//
//   class SettingsService : public imageasset::UploadCalls { ... };
//   SettingsService::SettingsService(...) : UploadCalls(uploads, {"settings", ...}) {}
//   Binding<SettingsService>("settings.SettingsService")
//       .Bind("BeginUserAvatarUpload", &SettingsService::BeginImageUpload)
//       .Bind("AppendUserAvatarUpload", &SettingsService::AppendImageUpload)
//       .Bind("CancelUserAvatarUpload", &SettingsService::CancelImageUpload)
//   std::optional<Prepared> picture = TRY(TakeUploadToken(request.upload_id));  // in the service

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/imageasset/uploads.h"

namespace platform::imageasset {

struct BeginImageUploadRequest {
  int64_t size = 0;
};
TW_JSON_FIELDS(BeginImageUploadRequest, base::json::Field("size", &BeginImageUploadRequest::size))

struct AppendImageUploadRequest {
  std::string upload_id;
  int64_t offset = 0;
  base::Base64Bytes bytes;
};
TW_JSON_FIELDS(AppendImageUploadRequest, base::json::Field("uploadId", &AppendImageUploadRequest::upload_id),
               base::json::Field("offset", &AppendImageUploadRequest::offset),
               base::json::Field("bytes", &AppendImageUploadRequest::bytes))

struct CancelImageUploadRequest {
  std::string upload_id;
};
TW_JSON_FIELDS(CancelImageUploadRequest, base::json::Field("uploadId", &CancelImageUploadRequest::upload_id))

// An upload session as the page follows it.
struct ImageUpload {
  std::string upload_id;
  int64_t acknowledged_offset = 0;
  int64_t max_chunk_bytes = 0;
  bool ready = false;
};
TW_JSON_FIELDS(ImageUpload, base::json::Field("uploadId", &ImageUpload::upload_id),
               base::json::Field("acknowledgedOffset", &ImageUpload::acknowledged_offset),
               base::json::Field("maxChunkBytes", &ImageUpload::max_chunk_bytes),
               base::json::Field("ready", &ImageUpload::ready))

struct UploadCallTexts {
  std::string owner;    // starts the wrapped errors: "agents: append image upload: ..."
  std::string what;     // "image upload"
  std::string field;    // the form field the user can fix ("avatarUploadId")
  std::string invalid;  // the form message for bytes that are no acceptable picture
  std::string gone;     // the form message for an upload that no longer exists
};

// The form error for the two failures a user can act on; `err` itself for any other.
base::Error ExplainUploadFailure(base::Error err, const UploadCallTexts& texts);

class UploadCalls {
 public:
  UploadCalls(const UploadCalls&) = delete;
  UploadCalls& operator=(const UploadCalls&) = delete;

  base::Result<ImageUpload> BeginImageUpload(const base::Context& ctx, const BeginImageUploadRequest& request) const;
  base::Result<ImageUpload> AppendImageUpload(const base::Context& ctx, const AppendImageUploadRequest& request) const;
  base::Error CancelImageUpload(const base::Context& ctx, const CancelImageUploadRequest& request) const;

 protected:
  // `uploads` must outlive this object.
  UploadCalls(UploadManager& uploads, UploadCallTexts texts);
  // With sessions of its own.
  explicit UploadCalls(UploadCallTexts texts);
  ~UploadCalls();

  // The finished picture of the session this caller began.
  base::Result<Prepared> TakeUpload(const base::Context& ctx, std::string_view upload_id) const;
  // The finished picture for whoever holds the id: the random upload id is the capability, for
  // calls that carry no caller of their own. Nothing for an empty id.
  base::Result<std::optional<Prepared>> TakeUploadToken(std::string_view upload_id) const;

 private:
  base::Error Explain(base::Error err) const { return ExplainUploadFailure(std::move(err), texts_); }
  base::Error Failed(std::string_view step, const base::Error& err) const;

  const std::unique_ptr<UploadManager> own_;
  UploadManager& uploads_;
  const UploadCallTexts texts_;
};

}  // namespace platform::imageasset
