#include "domain/referencedfiles/ui/service.h"

#include <filesystem>

#include "base/format.h"
#include "base/process/process.h"
#include "domain/referencedfiles/referencedfiles.h"
#include "platform/callorigin/callorigin.h"

namespace domain::referencedfiles::ui {

base::Error OpenReferencedFile(const std::string& path, std::string_view action) {
  std::string target = action == "reveal" ? std::filesystem::path(path).parent_path().string() : path;
  base::process::Command cmd;
  cmd.path = "xdg-open";
  cmd.args = {target};
  cmd.env = base::process::CurrentEnviron();
  cmd.stdout_mode = base::process::Stdio::Null();
  cmd.stderr_mode = base::process::Stdio::Capture(4096);
  cmd.outlives_program = true;  // a viewer it may leave in its group stays open
  auto run = base::process::Run(base::Context::Background(), std::move(cmd));
  if (!run.ok()) return base::Wrap(run.error(), "referenced files: host action");
  if (base::Error err = run->status.Err()) return base::Wrap(err, "referenced files: host action");
  return {};
}

base::Result<GetReferencedFilePreviewResponse> ReferencedFilesService::GetPreview(
    const base::Context& ctx, const GetReferencedFilePreviewRequest& req) {
  TRY(platform::callorigin::Resolve(ctx));
  if (manager_ == nullptr) return base::Error(kErrNoManager);
  Preview preview = TRY(manager_->Preview(ctx, req.capability));
  return GetReferencedFilePreviewResponse{preview.media_type, std::move(preview.text), preview.truncated};
}

base::Error ReferencedFilesService::NativeAction(const base::Context& ctx, const std::string& capability,
                                                 std::string_view action) {
  TRY(platform::callorigin::RequireNative(ctx));
  if (manager_ == nullptr) return kErrNoManager;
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
