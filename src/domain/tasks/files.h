#pragma once
// Reading the store's record files safely: only regular files, never through a final link,
// never blocking on a FIFO or device, and never more than kMaxRecordFileBytes.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/filestore/filestore.h"

namespace domain::tasks::internal {

// The whole file. Errors: "open PATH: ..." (kErrNotExist through Is when missing), "open PATH:
// is a symbolic link", "read PATH: not a regular file", "read PATH: file is larger than N
// bytes", "read PATH: ...".
base::Result<std::string> ReadRecordFile(const std::string& path);

// Whether something is at `path` (not following a final link).
base::Result<bool> Exists(const std::string& path);
// A name whose extension (from its last ".") is exactly ".json", and the name without it.
bool IsJSONFile(std::string_view name);
inline std::string RunIDOf(std::string_view file) { return std::string(file.substr(0, file.size() - 5)); }

// An output folder as a Task names it, made absolute: "~" and a leading "~/" stand for $HOME,
// a relative path is taken from the working folder. Errors: "tasks: output destination path
// required", "tasks: resolve home directory: ...", "tasks: unsupported home-relative output
// path %q".
base::Result<std::string> NormalizeFolderPath(const std::string& path);

// The words of AbsoluteTaskPath's errors: the empty path's, the start of the "~name" refusal
// (the quoted path follows), and the context of a path it cannot make absolute.
struct PathTexts {
  std::string_view required;
  std::string_view unsupported;
  std::string_view resolve;
};
// A path as a Task names it, made absolute and cleaned: "~" and a leading "~/" stand for $HOME,
// "~name" is refused, a NUL byte is refused, a relative path is taken from the working folder;
// links are not followed.
base::Result<std::string> AbsoluteTaskPath(const std::string& path, const PathTexts& texts);

// The text without white space around it.
std::string Trimmed(std::string_view s);

// The texts joined with `sep` between them.
std::string JoinReasons(const std::vector<std::string>& reasons, std::string_view sep);

// Every letter lowered by its Unicode simple lower-case mapping; invalid bytes kept.
std::string Lower(std::string_view s);
// Each letter by its simple case folding (upper case, then lower case: "ς" and "Σ" fold to
// "σ"); invalid bytes kept. Two names are equal ignoring case when their folds are equal.
std::string FoldCase(std::string_view s);

// Exactly one JSON value into a fresh record; anything but white space after it is an error.
template <class T>
base::Result<T> DecodeRecord(std::string_view text) {
  base::json::Decoder decoder(text);
  base::json::Value value = TRY(decoder.Next());
  T record{};
  TRY(base::json::Decode(value, record));
  TRY(platform::filestore::internal::CheckNoTrailingData(decoder));
  return record;
}

template <class T>
base::Result<T> ReadRecord(const std::string& path) {
  std::string text = TRY(ReadRecordFile(path));
  return DecodeRecord<T>(text);
}

}  // namespace domain::tasks::internal
