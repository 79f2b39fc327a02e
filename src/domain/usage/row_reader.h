#pragma once
// Internal: reading ledger lines. A day file of a busy month holds hundreds of thousands of
// rows, so lines in the form the ledger writes (plain ASCII strings, integers, numbers,
// booleans) are decoded by a scanner of their own; any line it is not sure of goes through
// the JSON codec, which decides exactly as the JSON-lines scan does (a line that does not
// decode as a Row is skipped).

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/usage/public/ledger.h"

namespace domain::usage::internal {

// Decodes one line (its "\n" may be included) into `row`, which is reset first. False when the
// line is not a Row (not JSON, or a member of the wrong type).
bool DecodeRowLine(std::string_view line, Row& row);

// The fast scanner alone: true when it decoded the line; false when the line must go to the
// codec (`row` is then unspecified).
bool DecodeRowFast(std::string_view line, Row& row);

// Every Row of the file, in file order, handed to `fn` (which may move from it). A missing
// file has none; lines over kMaxRowLine and lines that are not Rows are skipped; a read error
// or an error of `fn` ends the scan and is returned.
base::Error ScanRows(const std::string& path, const std::function<base::Error(Row&)>& fn);

}  // namespace domain::usage::internal
