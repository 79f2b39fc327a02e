/*
 * Translates between the web UI's request and reply structs and the Selector, which owns the
 * sessions and does the checking. Calls that yield a View end in ViewReply, while Select and
 * SelectMany sort refusals from other errors themselves. SelectMany goes one step further and
 * turns the accepted paths into input sources. The service keeps no session state of its own, only
 * the pointers it was built with.
 */
#include "domain/fileselection/ui/service.h"

namespace domain::fileselection::ui {

namespace {

// Both structs are filled by position, the three empty braces standing for the lists added below.
// The order must match FileSelectionView: swapping two neighbouring strings or flags would still
// compile and send wrong values.
FileSelectionView ToView(const View& v) {
  FileSelectionView out{
      v.session_id,  v.purpose, v.mode, v.title, v.confirm_label,  v.current_path,      v.display_path,
      v.parent_path, {},        {},     {},      v.max_selections, v.can_create_folder, v.can_show_hidden,
      v.show_hidden};
  // Engaged even when nothing follows, so an empty list differs from the null of a reply that has
  // no view.
  out.breadcrumbs.emplace();
  for (const Location& l : v.breadcrumbs) out.breadcrumbs->push_back({l.label, l.path});
  out.quick_locations.emplace();
  for (const Location& l : v.quick_locations) out.quick_locations->push_back({l.label, l.path});
  out.entries.emplace();
  for (const Entry& e : v.entries) out.entries->push_back({e.name, e.path, e.kind, e.hidden, e.selectable, e.mutable_});
  return out;
}

// A refusal of the Selector is a reply; anything else fails the call.
base::Result<FileSelectionResponse> ViewReply(base::Result<View> v) {
  FileSelectionResponse out;
  if (v.ok()) {
    out.view = ToView(*v);
    return out;
  }
  const Failure* f = base::As<Failure>(v.error());
  if (f == nullptr) return v.error();
  out.failure = {f->code(), f->message()};
  return out;
}

}  // namespace

FileSelectionService::FileSelectionService(Selector* selector, const InputSourceResolver* resolver,
                                           referencedfiles::Manager* previews)
    : selector_(selector), resolver_(resolver), previews_(previews) {
  // A Selector without a scope stands in for the missing one. The methods can then use selector_
  // without a null check, and Start gets an ordinary refusal to pass on.
  if (selector_ == nullptr) {
    own_selector_ = std::make_unique<Selector>(nullptr, SelectorOptions{});
    selector_ = own_selector_.get();
  }
}

// Only the purpose and the starting path come from the caller; mode, extensions and folder
// creation cannot be requested through this call.
base::Result<FileSelectionResponse> FileSelectionService::Start(const FileSelectionStartRequest& req) {
  return ViewReply(selector_->StartPurpose(req.purpose, req.initial_path));
}

base::Result<FileSelectionResponse> FileSelectionService::Browse(const FileSelectionPathRequest& req) {
  return ViewReply(selector_->Browse(req.session_id, req.path));
}

base::Result<FileSelectionResponse> FileSelectionService::SetShowHidden(const FileSelectionSetShowHiddenRequest& req) {
  return ViewReply(selector_->SetShowHidden(req.session_id, req.show_hidden));
}

base::Result<FileSelectionResponse> FileSelectionService::Select(const FileSelectionPathRequest& req) {
  base::Result<Selection> s = selector_->Select(req.session_id, req.path);
  FileSelectionResponse out;
  if (!s.ok()) {
    const Failure* f = base::As<Failure>(s.error());
    if (f == nullptr) return s.error();
    out.failure = {f->code(), f->message()};
    return out;
  }
  out.selection = {s->path, s->display_path, s->kind};
  return out;
}

base::Result<FileSelectionResponse> FileSelectionService::SelectMany(const FileSelectionSelectManyRequest& req) {
  base::Result<std::vector<Selection>> chosen = selector_->SelectMany(req.session_id, req.paths);
  FileSelectionResponse out;
  if (!chosen.ok()) {
    const Failure* f = base::As<Failure>(chosen.error());
    if (f == nullptr) return chosen.error();
    out.failure = {f->code(), f->message()};
    return out;
  }
  // Takes the canonical paths the Selector returned, not the text of the request, which may begin
  // with ~.
  std::vector<std::string> paths;
  for (const Selection& s : *chosen) paths.push_back(s.path);
  // Checked again: the file may have gone or changed kind since it was listed.
  base::Result<std::vector<inputsources::Source>> sources =
      resolver_ != nullptr ? resolver_->Resolve(paths) : inputsources::ResolveSources(paths);
  // Unlike above, an error of any type becomes a refusal here, under one fixed code and with the
  // error's own message.
  if (!sources.ok()) {
    out.failure = {"invalid-path", sources.error().Message()};
    return out;
  }
  out.input_sources.emplace();
  for (const inputsources::Source& s : *sources)
    out.input_sources->push_back(inputsources::ui::ToInputSourceValue(s, previews_));
  return out;
}

base::Result<FileSelectionResponse> FileSelectionService::CreateFolder(const FileSelectionCreateFolderRequest& req) {
  return ViewReply(selector_->CreateFolder(req.session_id, req.name));
}

base::Result<FileSelectionResponse> FileSelectionService::RenameFolder(const FileSelectionRenameFolderRequest& req) {
  return ViewReply(selector_->RenameFolder(req.session_id, req.path, req.name));
}

base::Result<FileSelectionResponse> FileSelectionService::DeleteFolder(const FileSelectionPathRequest& req) {
  return ViewReply(selector_->DeleteFolder(req.session_id, req.path));
}

void FileSelectionService::End(const FileSelectionEndRequest& req) { selector_->End(req.session_id); }

}  // namespace domain::fileselection::ui
