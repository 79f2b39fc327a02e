#include "domain/skills/references.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "domain/skills/skill.h"
#include "platform/bufio/reader.h"

namespace domain::skills {

namespace {

// Appends the lines of `path` that hold `id`. The file is read through one 64 KiB buffer;
// only a line that spans buffers is copied, and no line may grow past kMaxReferenceLine.
base::Error ScanForReferences(std::string_view id, const std::string& referencing, const std::string& path,
                              std::vector<Reference>& out) {
  if (referencing == id) return {};
  // Discovery saw a regular file; what is there now is opened without following a link or
  // waiting on a pipe put in its place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::Errno("open", path, errno);
    return base::Wrapf(err, "skills: open {}: {}", path, err);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto too_long = [&] {
    base::Error err = base::Errorf("line longer than {} bytes", kMaxReferenceLine);
    return base::Wrapf(err, "skills: scan {}: {}", path, err);
  };
  std::vector<Reference> found;
  int64_t number = 0;
  auto take = [&](std::string_view line) {
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(id) != std::string_view::npos) found.push_back({referencing, path, number, std::string(line)});
  };
  platform::bufio::FdSource source(fd, path);
  platform::bufio::Reader reader(source);
  std::string partial;  // a line begun in an earlier buffer
  for (;;) {
    base::Result<std::string_view> bytes = reader.Peek();
    if (!bytes.ok()) return base::Wrapf(bytes.error(), "skills: scan {}: {}", path, bytes.error());
    if (bytes->empty()) break;
    std::string_view rest = *bytes;
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      if (partial.size() + rest.size() > kMaxReferenceLine) return too_long();
      partial.append(rest);
      reader.Consume(rest.size());
      continue;
    }
    size_t used = 0;
    if (!partial.empty()) {
      if (partial.size() + nl > kMaxReferenceLine) return too_long();
      partial.append(rest.substr(0, nl));
      take(partial);
      partial.clear();
      used = nl + 1;
    }
    while (used < rest.size()) {
      size_t end = rest.find('\n', used);
      if (end == std::string_view::npos) break;
      if (end - used > kMaxReferenceLine) return too_long();
      take(rest.substr(used, end - used));
      used = end + 1;
    }
    if (used < rest.size()) {
      if (rest.size() - used > kMaxReferenceLine) return too_long();
      partial.assign(rest.substr(used));
    }
    reader.Consume(rest.size());
  }
  if (!partial.empty()) take(partial);
  std::move(found.begin(), found.end(), std::back_inserter(out));
  return {};
}

}  // namespace

base::Result<std::vector<Reference>> FindReferences(std::string_view id, const std::string& skills_root) {
  if (id.empty()) return base::Errorf("skills: empty name");
  std::vector<SkillLocation> found = TRY(DiscoverAt(skills_root));
  std::vector<Reference> out;
  for (const SkillLocation& l : found) {
    TRY(ScanForReferences(id, skillidentity::Compose(l.folder, l.name), l.path + "/" + std::string(kSkillFile), out));
  }
  std::stable_sort(out.begin(), out.end(), [](const Reference& a, const Reference& b) {
    if (a.file_path != b.file_path) return a.file_path < b.file_path;
    return a.line_number < b.line_number;
  });
  return out;
}

}  // namespace domain::skills
