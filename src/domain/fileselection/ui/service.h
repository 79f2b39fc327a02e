/*
 * Declares the messages of the file browser dialog and the service that answers them. Each request
 * and reply struct is followed by its JSON field list, which pairs C++ members with the camelCase
 * keys the web UI uses. The calls other than End share one reply type, FileSelectionResponse,
 * whose parts are filled according to the call and its outcome. The service passes requests to a
 * Selector, and for multiple selections also uses an InputSourceResolver and a preview manager.
 */
#pragma once
// The file-selection UI service ("fileselection.FileSelectionService"): the web UI's file
// browser dialog over the one Selector. Its calls carry no caller identity: a session id
// serves whoever holds it. A refusal of the Selector comes back as the reply's "failure" with
// a successful call; a multiple selection becomes input sources with image previews.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/fileselection/selector.h"
#include "domain/inputsources/public/source.h"
#include "domain/inputsources/public/ui/values.h"

namespace domain::fileselection::ui {

struct FileSelectionStartRequest {
  std::string purpose;
  // May be left out of the request; an empty path opens the home folder.
  std::string initial_path;
};
// The key strings are the contract with the web UI: a member can be renamed freely, but a changed
// key must change on both sides.
TW_JSON_FIELDS(FileSelectionStartRequest, base::json::Field("purpose", &FileSelectionStartRequest::purpose),
               base::json::Field("initialPath", &FileSelectionStartRequest::initial_path))

struct FileSelectionPathRequest {
  std::string session_id;
  std::string path;
};
TW_JSON_FIELDS(FileSelectionPathRequest, base::json::Field("sessionId", &FileSelectionPathRequest::session_id),
               base::json::Field("path", &FileSelectionPathRequest::path))

struct FileSelectionSetShowHiddenRequest {
  std::string session_id;
  // The state wanted, not a flip of the current one.
  bool show_hidden = false;
};
TW_JSON_FIELDS(FileSelectionSetShowHiddenRequest,
               base::json::Field("sessionId", &FileSelectionSetShowHiddenRequest::session_id),
               base::json::Field("showHidden", &FileSelectionSetShowHiddenRequest::show_hidden))

struct FileSelectionSelectManyRequest {
  std::string session_id;
  // An input-source session takes 1 to 20 paths, repeated ones counted each time; one path that
  // fails refuses them all.
  std::vector<std::string> paths;
};
TW_JSON_FIELDS(FileSelectionSelectManyRequest,
               base::json::Field("sessionId", &FileSelectionSelectManyRequest::session_id),
               base::json::Field("paths", &FileSelectionSelectManyRequest::paths))

struct FileSelectionCreateFolderRequest {
  std::string session_id;
  // One bare folder name: an empty name, ".", ".." and anything with a slash are refused.
  std::string name;
};
TW_JSON_FIELDS(FileSelectionCreateFolderRequest,
               base::json::Field("sessionId", &FileSelectionCreateFolderRequest::session_id),
               base::json::Field("name", &FileSelectionCreateFolderRequest::name))

struct FileSelectionRenameFolderRequest {
  std::string session_id;
  // Must be a folder that this same session created.
  std::string path;
  // The new last part of the path, not a whole path, so a rename leaves the folder where it is.
  std::string name;
};
TW_JSON_FIELDS(FileSelectionRenameFolderRequest,
               base::json::Field("sessionId", &FileSelectionRenameFolderRequest::session_id),
               base::json::Field("path", &FileSelectionRenameFolderRequest::path),
               base::json::Field("name", &FileSelectionRenameFolderRequest::name))

struct FileSelectionEndRequest {
  std::string session_id;
};
TW_JSON_FIELDS(FileSelectionEndRequest, base::json::Field("sessionId", &FileSelectionEndRequest::session_id))

struct FileSelectionLocation {
  std::string label;
  std::string path;
};
TW_JSON_FIELDS(FileSelectionLocation, base::json::Field("label", &FileSelectionLocation::label),
               base::json::Field("path", &FileSelectionLocation::path))

struct FileSelectionEntry {
  std::string name;
  // Canonical, so for a link it is the target: link-to-zed can carry a path ending in Zed. Send
  // this back to the service rather than joining the name to the current path.
  std::string path;
  std::string kind;
  bool hidden = false;
  bool selectable = false;
  // True for a folder this session created. The underscore avoids the C++ keyword; the JSON key is
  // plain "mutable".
  bool mutable_ = false;
};
TW_JSON_FIELDS(FileSelectionEntry, base::json::Field("name", &FileSelectionEntry::name),
               base::json::Field("path", &FileSelectionEntry::path),
               base::json::Field("kind", &FileSelectionEntry::kind),
               base::json::Field("hidden", &FileSelectionEntry::hidden),
               base::json::Field("selectable", &FileSelectionEntry::selectable),
               base::json::Field("mutable", &FileSelectionEntry::mutable_))

struct FileSelectionView {
  // ToView in service.cc fills this struct by position, so a member added, removed or moved here
  // needs the same change there.
  std::string session_id;
  std::string purpose;
  std::string mode;
  std::string title;
  std::string confirm_label;
  std::string current_path;
  // The form for showing, with home shortened: the docs folder in home reads ~/docs.
  std::string display_path;
  // Empty at the root, which has no parent.
  std::string parent_path;
  // The three lists are optional so that a reply without a view sends null, while a view with
  // nothing to list sends an empty list.
  std::optional<std::vector<FileSelectionLocation>> breadcrumbs;
  std::optional<std::vector<FileSelectionLocation>> quick_locations;
  std::optional<std::vector<FileSelectionEntry>> entries;
  int64_t max_selections = 0;
  bool can_create_folder = false;
  bool can_show_hidden = false;
  bool show_hidden = false;
};
TW_JSON_FIELDS(FileSelectionView, base::json::Field("sessionId", &FileSelectionView::session_id),
               base::json::Field("purpose", &FileSelectionView::purpose),
               base::json::Field("mode", &FileSelectionView::mode),
               base::json::Field("title", &FileSelectionView::title),
               base::json::Field("confirmLabel", &FileSelectionView::confirm_label),
               base::json::Field("currentPath", &FileSelectionView::current_path),
               base::json::Field("displayPath", &FileSelectionView::display_path),
               base::json::Field("parentPath", &FileSelectionView::parent_path),
               base::json::Field("breadcrumbs", &FileSelectionView::breadcrumbs),
               base::json::Field("quickLocations", &FileSelectionView::quick_locations),
               base::json::Field("entries", &FileSelectionView::entries),
               base::json::Field("maxSelections", &FileSelectionView::max_selections),
               base::json::Field("canCreateFolder", &FileSelectionView::can_create_folder),
               base::json::Field("canShowHidden", &FileSelectionView::can_show_hidden),
               base::json::Field("showHidden", &FileSelectionView::show_hidden))

struct FileSelectionValue {
  std::string path;
  std::string display_path;
  std::string kind;
};
TW_JSON_FIELDS(FileSelectionValue, base::json::Field("path", &FileSelectionValue::path),
               base::json::Field("displayPath", &FileSelectionValue::display_path),
               base::json::Field("kind", &FileSelectionValue::kind))

struct FileSelectionFailure {
  // A fixed word to branch on, such as "session-ended", while the message is the text for people.
  // Both are empty when nothing was refused.
  std::string code;
  std::string message;
};
TW_JSON_FIELDS(FileSelectionFailure, base::json::Field("code", &FileSelectionFailure::code),
               base::json::Field("message", &FileSelectionFailure::message))

struct FileSelectionResponse {
  // Not optional, so it is sent with each reply; after a refusal or a selection it holds empty
  // strings and null lists.
  FileSelectionView view;
  FileSelectionValue selection;
  // Set only by a SelectMany that succeeded.
  std::optional<std::vector<inputsources::ui::InputSourceValue>> input_sources;
  FileSelectionFailure failure;
};
TW_JSON_FIELDS(FileSelectionResponse, base::json::Field("view", &FileSelectionResponse::view),
               base::json::Field("selection", &FileSelectionResponse::selection),
               base::json::Field("inputSources", &FileSelectionResponse::input_sources),
               base::json::Field("failure", &FileSelectionResponse::failure))

// Resolves chosen paths into input sources again.
class InputSourceResolver {
 public:
  virtual ~InputSourceResolver() = default;
  // Gets canonical paths the Selector has just accepted. An error does not fail the call: its
  // message reaches the web UI as an "invalid-path" refusal.
  virtual base::Result<std::vector<inputsources::Source>> Resolve(const std::vector<std::string>& paths) const = 0;
};

class FileSelectionService {
 public:
  // Each may be null: no selector refuses every Start, no resolver resolves paths directly,
  // no manager makes no previews. All outlive the service.
  FileSelectionService(Selector* selector, const InputSourceResolver* resolver, referencedfiles::Manager* previews);

  base::Result<FileSelectionResponse> Start(const FileSelectionStartRequest& req);
  base::Result<FileSelectionResponse> Browse(const FileSelectionPathRequest& req);
  base::Result<FileSelectionResponse> SetShowHidden(const FileSelectionSetShowHiddenRequest& req);
  base::Result<FileSelectionResponse> Select(const FileSelectionPathRequest& req);
  base::Result<FileSelectionResponse> SelectMany(const FileSelectionSelectManyRequest& req);
  base::Result<FileSelectionResponse> CreateFolder(const FileSelectionCreateFolderRequest& req);
  base::Result<FileSelectionResponse> RenameFolder(const FileSelectionRenameFolderRequest& req);
  base::Result<FileSelectionResponse> DeleteFolder(const FileSelectionPathRequest& req);
  // Has no reply to carry a refusal; an id that names no session is accepted.
  void End(const FileSelectionEndRequest& req);

 private:
  std::unique_ptr<Selector> own_selector_;  // when none was given
  // Never null once constructed: it points to the given Selector or to own_selector_.
  Selector* selector_;
  const InputSourceResolver* resolver_;
  referencedfiles::Manager* previews_;
};

}  // namespace domain::fileselection::ui
