#include "platform/imageasset/upload_calls.h"

#include <utility>

#include "base/format.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"

namespace platform::imageasset {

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

UploadCalls::UploadCalls(UploadManager& uploads, UploadCallTexts texts) : uploads_(uploads), texts_(std::move(texts)) {}

base::Error UploadCalls::Failed(std::string_view step, const base::Error& err) const {
  return Explain(base::Wrap(err, fmt::format("{}: {} {}", texts_.owner, step, texts_.what)));
}

base::Result<UploadState> UploadCalls::Begin(const base::Context& ctx, int64_t size) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  base::Result<UploadState> s = uploads_.Begin(caller, size);
  if (!s.ok()) return Explain(s.error());
  return s;
}

base::Result<UploadState> UploadCalls::Append(const base::Context& ctx, std::string_view upload_id, int64_t offset,
                                              std::string_view bytes) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  base::Result<UploadState> s = uploads_.Append(caller, upload_id, offset, bytes);
  if (!s.ok()) return Failed("append", s.error());
  return s;
}

base::Error UploadCalls::Cancel(const base::Context& ctx, std::string_view upload_id) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  return uploads_.Cancel(caller, upload_id);
}

base::Result<Prepared> UploadCalls::Take(const base::Context& ctx, std::string_view upload_id) const {
  std::string caller = TRY(callorigin::CallerID(ctx));
  base::Result<Prepared> taken = uploads_.Take(caller, upload_id);
  if (!taken.ok()) return Failed("consume", taken.error());
  return taken;
}

base::Result<std::optional<Prepared>> UploadCalls::TakeToken(std::string_view upload_id) const {
  if (upload_id.empty()) return std::optional<Prepared>();
  base::Result<Prepared> taken = uploads_.TakeToken(upload_id);
  if (!taken.ok()) return Failed("consume", taken.error());
  return std::optional<Prepared>(std::move(taken).release_value());
}

}  // namespace platform::imageasset
