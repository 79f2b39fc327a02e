/*
 * Serves previews and desktop actions for files that callers name by capability, not by path.
 * GetPreview, Open and Reveal check the call's origin first, then that a manager exists, and only
 * then let the manager resolve the capability. Open and Reveal share NativeAction, which passes
 * the resolved path to the injected opener.
 */
#include "domain/referencedfiles/ui/service.h"

#include <filesystem>

#include "base/format.h"
#include "base/process/process.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "platform/callorigin/callorigin.h"

namespace domain::referencedfiles::ui {

base::Error OpenReferencedFile(const std::string& path, std::string_view action) {
  // A reveal targets the parent folder, so /home/u/a.pdf becomes /home/u; any other action passes
  // the path unchanged.
  std::string target = action == "reveal" ? std::filesystem::path(path).parent_path().string() : path;
  return base::Wrap(base::process::OpenWithDesktop(target), "referenced files: host action");
}

base::Result<GetReferencedFilePreviewResponse> ReferencedFilesService::GetPreview(
    const base::Context& ctx, const GetReferencedFilePreviewRequest& req) {
  // The origin itself is not used; this only refuses a context that has none.
  TRY(platform::callorigin::Resolve(ctx));
  if (manager_ == nullptr) return base::Error(kErrNoManager);
  Preview preview = TRY(manager_->Preview(ctx, req.capability));
  return GetReferencedFilePreviewResponse{preview.media_type, std::move(preview.text), preview.truncated};
}

base::Error ReferencedFilesService::NativeAction(const base::Context& ctx, const std::string& capability,
                                                 std::string_view action) {
  TRY(platform::callorigin::RequireNative(ctx));
  if (manager_ == nullptr) return kErrNoManager;
  // An error here returns before open_ runs, so nothing reaches the desktop for a capability the
  // manager refuses.
  std::string path = TRY(manager_->NativeTarget(ctx, capability, action));
  return open_(path, action);
}

base::Result<OpenReferencedFileResponse> ReferencedFilesService::Open(const base::Context& ctx,
                                                                      const OpenReferencedFileRequest& req) {
  TRY(NativeAction(ctx, req.capability, "open"));
  return OpenReferencedFileResponse{true};
}

base::Result<RevealReferencedFileResponse> ReferencedFilesService::Reveal(const base::Context& ctx,
                                                                          const RevealReferencedFileRequest& req) {
  TRY(NativeAction(ctx, req.capability, "reveal"));
  return RevealReferencedFileResponse{true};
}

base::Error ReferencedFilesService::ServiceStartup(const base::Context&) { return {}; }

}  // namespace domain::referencedfiles::ui
