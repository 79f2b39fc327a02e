/*
 * Checks saved input paths against the disk and turns a missing, inaccessible or changed one into
 * a sentence for the user. InspectInputSources goes on after a bad source, so one pass finds all
 * the problems, and ValidateInputSources joins their sentences into a single error.
 */
#include "domain/tasks/input_sources.h"

#include <errno.h>
#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/format.h"

namespace domain::tasks {
namespace {

// "folder" or "file" for those two, none for devices, pipes, sockets and the like.
std::optional<std::string_view> InputSourceKind(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return kInputFolder;
  if (S_ISREG(st.st_mode)) return kInputFile;
  return std::nullopt;
}

}  // namespace

std::vector<InputSourceProblem> InspectInputSources(const std::vector<InputSource>& sources) {
  std::vector<InputSourceProblem> out;
  for (size_t i = 0; i < sources.size(); ++i) {
    const InputSource& source = sources[i];
    // Any kind other than folder is expected to be a file.
    std::string_view expected = source.kind == kInputFolder ? kInputFolder : kInputFile;
    auto problem = [&](std::string message) {
      // The index is the place in the input list, so usable sources leave gaps: if only the second
      // of three fails, its index is 1.
      out.push_back(InputSourceProblem{static_cast<int64_t>(i), std::move(message)});
    };
    struct stat st {};
    if (::stat(source.path.c_str(), &st) != 0) {
      // errno is copied at once because later library calls may overwrite it.
      int code = errno;
      if (code == ENOENT) {
        problem(fmt::format("This {} no longer exists. Remove it or add its replacement.", expected));
      } else {
        problem(fmt::format("This {} cannot be accessed: {}", expected, base::Errno("stat", source.path, code)));
      }
      // st was not filled in, so its type must not be looked at.
      continue;
    }
    std::optional<std::string_view> actual = InputSourceKind(st);
    if (!actual) {
      problem(fmt::format(
          "This path is no longer a regular file or folder. Remove the expected {} and add a replacement.", expected));
    } else if (*actual != expected) {
      problem(fmt::format("This path is now a {}, but the Task expects a {}. Remove it and add it again.", *actual,
                          expected));
    }
  }
  return out;
}

base::Error ValidateInputSources(const std::vector<InputSource>& sources) {
  std::vector<InputSourceProblem> problems = InspectInputSources(sources);
  if (problems.empty()) return {};
  std::string joined;
  for (const InputSourceProblem& p : problems) {
    // Test for empty text first, so that the first sentence gets no leading space.
    if (!joined.empty()) joined += ' ';
    joined += p.message;
  }
  return base::Errorf("tasks: task is degraded because an input source cannot be used: {}", joined);
}

}  // namespace domain::tasks
