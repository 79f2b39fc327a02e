/*
 * Project gathers candidate paths from the message text and, for users, from the input sources,
 * then gives each distinct path one item and each distinct href one link. The registry hands out a
 * capability for a path, a kind and a set of rights. Preview and NativeTarget later turn that
 * capability back into the path, so both depend on a record issued earlier and still held. They
 * look at the file again when called, because it can change after the projection.
 */
#include <set>

#include "domain/referencedfiles/internal.h"

namespace domain::referencedfiles {

using namespace internal;

namespace {

// Shared by the text items of one Project call. Eight files of 1 MiB use it up exactly, and a
// ninth then gets no automatic preview.
constexpr int64_t kAutomaticTextBudget = 8 * 1024 * 1024;

std::string DisplayName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What later links to the same path need, kept apart because the item itself is moved into the
// output list.
struct PathState {
  std::string capability;
  bool available = false;
  std::string download_url;
};

}  // namespace

Manager::Manager() : registry_(std::make_unique<Registry>()), images_(std::make_unique<ImageEngine>(2)) {}
Manager::~Manager() = default;

// The constructor is private, so std::make_unique could not reach it.
std::unique_ptr<Manager> Manager::New() { return std::unique_ptr<Manager>(new Manager()); }

Projection Manager::Project(const Message& message) {
  Projection out;
  if (message.author != "user" && message.author != "agent" && message.author != "task") return out;
  out.items.emplace();
  out.links.emplace();
  out.reference_limit = kReferenceLimit;

  std::vector<Candidate> candidates = MarkdownCandidates(message.body);
  // These candidates carry an empty href, so they can add an item but never a link. They come
  // after the Markdown ones, so a path that is also linked already has its state.
  if (message.author == "user") {
    for (const InputSource& source : message.input_sources) {
      if (source.kind != "file") continue;
      if (auto path = NormalizedReferencePath(source.path)) candidates.push_back({"", *path});
    }
    for (const std::string& text : InputSourceBlockPaths(message.body)) {
      if (auto path = ExpandHome(text)) candidates.push_back({"", *path});
    }
  }

  std::set<std::string> seen, omitted, linked;
  std::map<std::string, PathState> states;
  int64_t budget = 0;
  for (const Candidate& c : candidates) {
    // Tested before the limit so that a path left out is counted once, however often it recurs.
    if (omitted.count(c.path)) continue;
    if (!seen.count(c.path)) {
      if (seen.size() >= static_cast<size_t>(kReferenceLimit)) {
        omitted.insert(c.path);
        ++out.omitted_count;
        continue;
      }
      seen.insert(c.path);
    }
    auto state = states.find(c.path);
    if (state == states.end()) {
      Classification cls = Classify(c.path);
      auto [is_link, resolved] = InspectReference(c.path);
      std::string cap = registry_->Issue(c.path, cls.kind, OperationsForKind(cls.kind));
      auto [available, size] = ReadableRegular(c.path);
      // An input source of unrecognised kind that cannot be read is dropped, while a Markdown link
      // to the same file still shows as unavailable.
      if (cls.kind == "file" && c.href.empty() && !available) continue;
      Item item;
      item.capability = cap;
      item.display_name = DisplayName(c.path);
      item.reference_path = c.path;
      item.location = platform::paths::LocateFile(c.path);
      item.is_symbolic_link = is_link;
      item.resolved_path = resolved;
      item.kind = cls.kind;
      item.available = available;
      item.presentation = cls.presentation;
      item.language = cls.language;
      item.download_url = "/referenced-files/" + cap;
      if (available && (cls.kind == "image" || cls.kind == "text")) {
        if (auto check = ValidateSupportedContent(c.path, cls.kind); check.ok()) {
          item.preview_version = check->preview_version;
          item.byte_size = check->byte_size;
          item.preview_eligible = check->preview_eligible;
          item.truncated = check->truncated;
        }
      }
      // Covers kinds that have no content check, and files whose check failed.
      if (item.byte_size == 0 && available) item.byte_size = size;
      if (item.preview_eligible) {
        if (cls.kind == "image") {
          item.automatic_preview_eligible = true;
        } else {
          // A file above the preview limit costs only that limit. One that does not fit leaves the
          // budget as it was, so a smaller file after it may still fit.
          int64_t cost = std::min<int64_t>(item.byte_size, static_cast<int64_t>(kTextPreviewBytes));
          if (budget + cost <= kAutomaticTextBudget) {
            budget += cost;
            item.automatic_preview_eligible = true;
          }
        }
      }
      // Must come before the move below, which empties the item's strings.
      state = states.emplace(c.path, PathState{cap, available, item.download_url}).first;
      out.items->push_back(std::move(item));
    }
    // Keyed by href, not path: two spellings of one file's URL give two links with one capability.
    if (!c.href.empty() && linked.insert(c.href).second) {
      Link link;
      link.href = c.href;
      link.reference_path = c.path;
      link.capability = state->second.capability;
      link.available = state->second.available;
      link.download_url = state->second.download_url;
      out.links->push_back(std::move(link));
    }
  }
  return out;
}

std::optional<Item> Manager::ProjectInputSourcePreview(const InputSource& source) {
  if (source.kind != "file") return std::nullopt;
  auto path = NormalizedReferencePath(source.path);
  if (!path || Classify(*path).kind != "image") return std::nullopt;
  auto check = ValidateSupportedContent(*path, "image");
  if (!check.ok() || !check->preview_eligible) return std::nullopt;
  Item item;
  item.preview_version = check->preview_version;
  // Issued only after the image passed its check. The narrower rights make this a different
  // capability from the one Project issues for the same path.
  item.capability = registry_->Issue(*path, "image", kPreview);
  item.display_name = DisplayName(*path);
  item.reference_path = *path;
  item.location = platform::paths::LocateFile(*path);
  auto [is_link, resolved] = InspectReference(*path);
  item.is_symbolic_link = is_link;
  item.resolved_path = resolved;
  item.kind = "image";
  item.available = true;
  item.byte_size = check->byte_size;
  item.preview_eligible = true;
  item.automatic_preview_eligible = true;
  return item;
}

base::Result<Preview> Manager::Preview(const base::Context&, std::string_view capability) {
  CapabilityRecord record = TRY(registry_->Resolve(capability, kPreview));
  // Image capabilities can carry the preview right too, so the right alone does not prove that the
  // file is text.
  if (record.kind != "text") return base::Error(kErrUnavailable);
  TextPreview text = TRY(ReadTextPreview(record.path));
  // Qualified because inside Manager the plain name means this method.
  referencedfiles::Preview out;
  out.text = std::move(text.bytes);
  out.truncated = text.truncated;
  return out;
}

base::Result<std::string> Manager::NativeTarget(const base::Context&, std::string_view capability,
                                                std::string_view action) {
  unsigned required = 0;
  if (action == "open") {
    required = kOpen;
  } else if (action == "reveal") {
    required = kReveal;
  } else {
    return base::Error(kErrUnavailable);
  }
  CapabilityRecord record = TRY(registry_->Resolve(capability, required));
  TRY(ValidateNativeTarget(record.path));
  return record.path;
}

}  // namespace domain::referencedfiles
