#pragma once
// The referenced-files UI service ("referencedfiles.ReferencedFilesService"): text previews
// of referenced files for every caller, and opening or revealing them on the desktop for the
// native window only (a Browser session is refused before its capability is looked at).

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace domain::referencedfiles {
class Manager;
}

namespace domain::referencedfiles::ui {

inline constexpr base::Sentinel kErrNoManager{"referenced files: manager not configured"};

struct GetReferencedFilePreviewRequest {
  std::string capability;
};
TW_JSON_FIELDS(GetReferencedFilePreviewRequest,
               base::json::Field("capability", &GetReferencedFilePreviewRequest::capability))

struct GetReferencedFilePreviewResponse {
  std::string media_type;
  std::string text;
  bool truncated = false;
};
TW_JSON_FIELDS(GetReferencedFilePreviewResponse,
               base::json::Field("mediaType", &GetReferencedFilePreviewResponse::media_type),
               base::json::Field("text", &GetReferencedFilePreviewResponse::text),
               base::json::Field("truncated", &GetReferencedFilePreviewResponse::truncated))

struct OpenReferencedFileRequest {
  std::string capability;
};
TW_JSON_FIELDS(OpenReferencedFileRequest, base::json::Field("capability", &OpenReferencedFileRequest::capability))

struct OpenReferencedFileResponse {
  bool opened = false;
};
TW_JSON_FIELDS(OpenReferencedFileResponse, base::json::Field("opened", &OpenReferencedFileResponse::opened))

struct RevealReferencedFileRequest {
  std::string capability;
};
TW_JSON_FIELDS(RevealReferencedFileRequest, base::json::Field("capability", &RevealReferencedFileRequest::capability))

struct RevealReferencedFileResponse {
  bool revealed = false;
};
TW_JSON_FIELDS(RevealReferencedFileResponse, base::json::Field("revealed", &RevealReferencedFileResponse::revealed))

// Opens ("open") or reveals ("reveal") a file on the desktop.
using OpenFunc = std::function<base::Error(const std::string& path, std::string_view action)>;

// Runs "xdg-open" on the file ("open") or on its folder ("reveal") and waits for it; fails
// with "referenced files: host action: ..." when it cannot start or exits non-zero.
base::Error OpenReferencedFile(const std::string& path, std::string_view action);

class ReferencedFilesService {
 public:
  // `manager` may be null; it must outlive the service.
  explicit ReferencedFilesService(Manager* manager, OpenFunc open = OpenReferencedFile)
      : manager_(manager), open_(std::move(open)) {}

  base::Result<GetReferencedFilePreviewResponse> GetPreview(const base::Context& ctx,
                                                            const GetReferencedFilePreviewRequest& req);
  // A refusal is the call's error (the UI shows it); success answers true.
  base::Result<OpenReferencedFileResponse> Open(const base::Context& ctx, const OpenReferencedFileRequest& req);
  base::Result<RevealReferencedFileResponse> Reveal(const base::Context& ctx, const RevealReferencedFileRequest& req);
  base::Error ServiceStartup(const base::Context& ctx);

 private:
  base::Error NativeAction(const base::Context& ctx, const std::string& capability, std::string_view action);

  Manager* manager_;
  OpenFunc open_;
};

}  // namespace domain::referencedfiles::ui
