#pragma once
// The runtime calls of a chunked picture upload, as every UI service that takes pictures binds
// them: Begin, Append and Cancel keep per-caller sessions keyed by the call's origin, and the
// finished picture is taken out once the form that uses it is saved. A failure the user can act
// on (a picture that is none, an upload that is gone) becomes a form error on the service's own
// field; anything else is returned as it is.
//
//   UploadCalls calls(uploads, {"agents", "image upload", "avatarUploadId", invalid, gone});
//   UploadState s = TRY(calls.Begin(ctx, size));
//   std::optional<Prepared> picture = TRY(calls.TakeToken(upload_id));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/imageasset/uploads.h"

namespace platform::imageasset {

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
  // `uploads` must outlive this object.
  UploadCalls(UploadManager& uploads, UploadCallTexts texts);

  base::Result<UploadState> Begin(const base::Context& ctx, int64_t size) const;
  base::Result<UploadState> Append(const base::Context& ctx, std::string_view upload_id, int64_t offset,
                                   std::string_view bytes) const;
  base::Error Cancel(const base::Context& ctx, std::string_view upload_id) const;
  // The finished picture of the session this caller began.
  base::Result<Prepared> Take(const base::Context& ctx, std::string_view upload_id) const;
  // The finished picture for whoever holds the id: the random upload id is the capability, for
  // calls that carry no caller of their own. Nothing for an empty id.
  base::Result<std::optional<Prepared>> TakeToken(std::string_view upload_id) const;

  base::Error Explain(base::Error err) const { return ExplainUploadFailure(std::move(err), texts_); }

 private:
  base::Error Failed(std::string_view step, const base::Error& err) const;

  UploadManager& uploads_;
  const UploadCallTexts texts_;
};

}  // namespace platform::imageasset
