/*
 * Connects the upload calls of a UI service to an UploadManager. Begin, Append, Cancel and
 * TakeUpload first get the caller's id from the context and return early if that fails, while
 * TakeUploadToken works from the upload id alone. Errors from the manager pass through
 * ExplainUploadFailure, except in Cancel, which returns them as they come.
 */
#include "platform/imageasset/upload_calls.h"

#include <utility>

#include "base/format.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"

namespace platform::imageasset {

// Joins the form error with `err` instead of replacing it, so the original cause stays in the
// result. Failed can wrap first because base::Is is asked about the wrapped error.
base::Error ExplainUploadFailure(base::Error err, const UploadCallTexts& texts) {
  std::string text;
  if (base::Is(err, kErrInvalidImage)) {
    text = texts.invalid;
  } else if (base::Is(err, kErrUploadNotFound)) {
    text = texts.gone;
  } else {
    return err;
  }
  formerrors::List list;
  list.Add(texts.field, std::move(text));
  return base::Join(list.Err(), std::move(err));
}

namespace {

ImageUpload View(const UploadState& s) { return {s.id, s.acknowledged_offset, s.max_chunk_bytes, s.ready}; }

}  // namespace

UploadCalls::UploadCalls(UploadManager& uploads, UploadCallTexts texts) : uploads_(uploads), texts_(std::move(texts)) {}

// `own_` is declared before `uploads_` and so is initialized first; swapping the members would
// bind the reference through a null pointer.
UploadCalls::UploadCalls(UploadCallTexts texts)
    : own_(std::make_unique<UploadManager>()), uploads_(*own_), texts_(std::move(texts)) {}

UploadCalls::~UploadCalls() = default;

base::Error UploadCalls::Failed(std::string_view step, const base::Error& err) const {
  return Explain(base::Wrap(err, fmt::format("{}: {} {}", texts_.owner, step, texts_.what)));
}

base::Result<ImageUpload> UploadCalls::BeginImageUpload(const base::Context& ctx,
                                                        const BeginImageUploadRequest& request) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  base::Result<UploadState> s = uploads_.Begin(caller, request.size);
  // Uses Explain directly, so errors from Begin lack the owner and step prefix that Failed adds.
  if (!s.ok()) return Explain(s.error());
  return View(*s);
}

base::Result<ImageUpload> UploadCalls::AppendImageUpload(const base::Context& ctx,
                                                         const AppendImageUploadRequest& request) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  base::Result<UploadState> s = uploads_.Append(caller, request.upload_id, request.offset, request.bytes.data);
  if (!s.ok()) return Failed("append", s.error());
  return View(*s);
}

base::Error UploadCalls::CancelImageUpload(const base::Context& ctx, const CancelImageUploadRequest& request) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  return uploads_.Cancel(caller, request.upload_id);
}

base::Result<Prepared> UploadCalls::TakeUpload(const base::Context& ctx, std::string_view upload_id) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  base::Result<Prepared> taken = uploads_.Take(caller, upload_id);
  if (!taken.ok()) return Failed("consume", taken.error());
  return taken;
}

base::Result<std::optional<Prepared>> UploadCalls::TakeUploadToken(std::string_view upload_id) const {
  // An empty id means the form came without a new picture, which is a success with no value,
  // unlike an unknown id.
  if (upload_id.empty()) return std::optional<Prepared>();
  base::Result<Prepared> taken = uploads_.TakeToken(upload_id);
  if (!taken.ok()) return Failed("consume", taken.error());
  return std::optional<Prepared>(std::move(taken).release_value());
}

}  // namespace platform::imageasset
