#pragma once
// The text template engine behind every fixed model-facing text. A small language of our own,
// shaped after the familiar double-brace templates:
//
//   {{.Name}}  {{.A.B}}  {{.}}  {{$.Root}}        print a value of the data (strings as they are)
//   {{if .X}} .. {{else if not .Y}} .. {{else}} .. {{end}}
//   {{range .List}} ..{{.ID}}.. {{else}} (empty) {{end}}    dot is each element in turn
//   {{define "name"}} .. {{end}}   {{template "name" .}}    named blocks, called with a value
//   {{block "name" .}} default {{end}}                      define and call in one place
//   {{- trims the white space before   -}} trims the white space after
//   {{/* a comment */}}
//   functions: not X, and X Y.., or X Y.., eq X Y, ne X Y; (parentheses) group calls
//
// Data is a JSON value (records reach templates through their TW_JSON_FIELDS keys). Lookups
// are strict: a key the data lacks, a field of something that is not a record, printing a
// list or a record, and calling a block that was never defined are errors, never an empty
// substitution. Truth: false, 0, "", null and empty lists and records are false.
//
// A Templates set is filled by Parse and then only read; Execute may run on any thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace domain::prompts {

namespace engine {
struct Template;
}

class Templates {
 public:
  Templates();
  ~Templates();
  Templates(Templates&&) noexcept;
  Templates& operator=(Templates&&) noexcept;

  // Parses `text`, the file `file` (used in error positions): its top level becomes the
  // template `name` (none when `name` is empty: the file then only contributes its named
  // blocks) and each {{define}} a template of its own. A name given twice is an error.
  // Errors read "FILE:LINE: what", e.g. "agent_runtime.md:12: unexpected {{end}}".
  base::Error Parse(std::string_view file, std::string_view name, std::string_view text);

  // Runs template `name` with `data` as dot and as $. Errors read "FILE:LINE: what", e.g.
  // "agent_runtime.md:3: <.AgentName>: no entry for key \"AgentName\"".
  base::Result<std::string> Execute(std::string_view name, const base::json::Value& data) const;

  bool Has(std::string_view name) const;

 private:
  std::map<std::string, std::shared_ptr<const engine::Template>, std::less<>> templates_;
};

}  // namespace domain::prompts
