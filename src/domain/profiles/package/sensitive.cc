#include "domain/profiles/package/sensitive.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/strings.h"
#include "platform/digest/digest.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles::package {
namespace {

struct Pattern {
  std::unique_ptr<RE2> re;
  std::string_view reason;
};

// Raw bytes, not UTF-8: a file may hold anything. \b is the ASCII word boundary the rules
// name (a letter, digit or underscore on one side only).
std::unique_ptr<RE2> Compile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  return re;
}

const std::array<Pattern, 4>& Patterns() {
  static const std::array<Pattern, 4> patterns = {
      // The opening line of a PEM private key of any key type (RSA, EC, OPENSSH, ENCRYPTED...).
      Pattern{Compile(R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----)"), "Contains a private key."},
      // AWS long-term access key IDs.
      Pattern{Compile(R"(\bAKIA[0-9A-Z]{16}\b)"), "Contains an AWS access key ID."},
      // GitHub classic and fine-grained personal access tokens.
      Pattern{Compile(R"(\b(?:ghp_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{40,})\b)"),
              "Contains a GitHub access token."},
      // OpenAI-style secret keys.
      Pattern{Compile(R"(\bsk-[A-Za-z0-9_-]{32,}\b)"), "Contains an API-key-shaped token."},
  };
  return patterns;
}

// Compiled when the program starts, so the first review pays nothing and a broken pattern
// shows at once.
[[maybe_unused]] const bool kPatternsReady = [] {
  for (const Pattern& p : Patterns()) {
    if (!p.re->ok()) std::abort();
  }
  return true;
}();

struct ReviewTokenInput {
  std::string content_digest;
  std::vector<SkippedPackageEntry> skipped;
  std::vector<SkippedPackageEntry> blocking;
  std::vector<SensitivePackageEntry> sensitive;
};
TW_JSON_FIELDS(ReviewTokenInput, base::json::Field("content_digest", &ReviewTokenInput::content_digest),
               base::json::Field("skipped", &ReviewTokenInput::skipped),
               base::json::Field("blocking", &ReviewTokenInput::blocking),
               base::json::Field("sensitive", &ReviewTokenInput::sensitive))

}  // namespace

std::string LikelySensitiveReason(std::string_view path, std::string_view content, uint32_t) {
  size_t slash = path.rfind('/');
  std::string name = base::strings::ToLowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  if (name == ".env" || name.starts_with(".env.")) return "This environment file commonly contains credentials.";
  if (name == ".netrc" || name == "credentials" || name == "credentials.json" || name == "secrets.json") {
    return "This filename commonly contains credentials.";
  }
  if (ext == ".pem" || ext == ".key" || ext == ".p12" || ext == ".pfx") {
    return "This file type commonly contains private key material.";
  }
  if (static_cast<int64_t>(content.size()) > kMaxFileBytes) return "";
  for (const Pattern& p : Patterns()) {
    if (RE2::PartialMatch(content, *p.re)) return std::string(p.reason);
  }
  return "";
}

std::string SensitiveSelectionID(std::string_view path, std::string_view content, uint32_t) {
  std::string input;
  input.reserve(path.size() + 1 + content.size());
  input.append(path);
  input += '\0';
  input.append(content);
  return platform::digest::Sha256Hex(input);
}

FilteredFiles FilterSensitiveFiles(std::vector<DefinitionFile> files, const std::set<std::string>& required,
                                   const std::set<std::string>& selected) {
  FilteredFiles out;
  out.files.reserve(files.size());
  for (DefinitionFile& f : files) {
    std::string reason = LikelySensitiveReason(f.path, f.content, f.mode);
    if (reason.empty()) {
      out.files.push_back(std::move(f));
      continue;
    }
    SensitivePackageEntry entry{f.path, std::move(reason), SensitiveSelectionID(f.path, f.content, f.mode)};
    entry.included = selected.contains(entry.selection_id);
    entry.required = required.contains(f.path);
    if (entry.required && !entry.included) out.blocked = true;
    bool keep = entry.included || entry.required;
    out.sensitive.push_back(std::move(entry));
    if (keep) out.files.push_back(std::move(f));
  }
  return out;
}

std::set<std::string> RequiredPackageFiles(const PackageSources& sources) {
  std::set<std::string> required = {"groups/order.json"};
  if (!sources.presentation.image.empty()) required.insert(sources.presentation.image);
  for (const AgentDefinition& a : sources.agents.agents) {
    std::string dir = "agents/" + a.id + "/";
    for (std::string_view name : {"agent.json", "AGENTS.md", "SOUL.md", "MEMORY.md"}) {
      required.insert(dir + std::string(name));
    }
    if (!a.avatar.empty()) required.insert(dir + a.avatar);
  }
  for (const GroupDefinition& g : sources.agents.groups) required.insert("groups/" + g.id + "/group.json");
  for (const SkillDefinition& s : sources.skills.skills) required.insert(s.root + "/SKILL.md");
  return required;
}

base::Result<std::string> PackageReviewToken(std::string_view content_digest, std::vector<SkippedPackageEntry>& skipped,
                                             std::vector<SkippedPackageEntry>& blocking,
                                             std::vector<SensitivePackageEntry>& sensitive) {
  if (skipped.empty() && blocking.empty() && sensitive.empty()) return std::string(content_digest);
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::stable_sort(skipped.begin(), skipped.end(), by_path);
  std::stable_sort(blocking.begin(), blocking.end(), by_path);
  std::stable_sort(sensitive.begin(), sensitive.end(), by_path);
  std::string json =
      TRY(base::json::Marshal(ReviewTokenInput{std::string(content_digest), skipped, blocking, sensitive}));
  return platform::digest::Sha256Hex(json);
}

}  // namespace domain::profiles::package
