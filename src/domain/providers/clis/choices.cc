#include "domain/providers/public/clis/choices.h"

#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "base/thread.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::providers::clis {
namespace {

namespace json = base::json;
namespace invokers = platform::invokers;

constexpr int64_t kFormatVersion = 2;

// What is written: legacy decisions never are.
struct Document {
  int64_t format_version = kFormatVersion;
  bool completed = false;
  std::map<std::string, Choice> choices;
};
TW_JSON_FIELDS(Document, json::Field("format_version", &Document::format_version),
               json::Field("completed", &Document::completed), json::OmitEmpty("choices", &Document::choices))

struct LegacyDecision {
  std::string candidate_set;
  std::string selected_path;
  bool omitted = false;
};

struct ReadDocument {
  int64_t format_version = 0;
  bool completed = false;
  std::map<std::string, Choice> choices;
  std::map<std::string, LegacyDecision> decisions;
};

base::Error UnknownField(std::string_view key) { return base::Errorf("json: unknown field {}", base::Quote(key)); }

// Strict object decoding: every member must name one of `keys` (exactly, or else regardless of
// ASCII case, as the codec matches keys); `decode(index, value)` reads it.
template <class Fn>
base::Error DecodeStrictObject(const json::Value& v, std::string_view type,
                               std::initializer_list<std::string_view> keys, Fn&& decode) {
  if (v.is_null()) return {};
  if (!v.is_object()) return json::internal::TypeError(v, std::string(type));
  for (const json::Member& m : v.as_object()) {
    int found = -1;
    int i = 0;
    for (std::string_view k : keys) {
      if (m.key == k) found = i;
      ++i;
    }
    if (found < 0) {
      i = 0;
      for (std::string_view k : keys) {
        if (found < 0 && base::strings::EqualFoldASCII(m.key, k)) found = i;
        ++i;
      }
    }
    if (found < 0) return UnknownField(m.key);
    TRY(decode(found, m.value));
  }
  return {};
}

template <class T, class Fn>
base::Error DecodeStrictMap(const json::Value& v, std::map<std::string, T>& out, Fn&& decode_entry) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return json::internal::TypeError(v, "object");
  for (const json::Member& m : v.as_object()) TRY(decode_entry(m.value, out[m.key]));
  return {};
}

base::Error DecodeChoice(const json::Value& v, Choice& out) {
  return DecodeStrictObject(v, "Choice", {"enabled", "selected_path"}, [&](int i, const json::Value& f) {
    return i == 0 ? json::Decode(f, out.enabled) : json::Decode(f, out.path);
  });
}

base::Error DecodeLegacy(const json::Value& v, LegacyDecision& out) {
  return DecodeStrictObject(v, "legacyDecision", {"candidate_set", "selected_path", "omitted"},
                            [&](int i, const json::Value& f) -> base::Error {
                              if (i == 0) return json::Decode(f, out.candidate_set);
                              if (i == 1) return json::Decode(f, out.selected_path);
                              return json::Decode(f, out.omitted);
                            });
}

base::Error DecodeDocument(const json::Value& v, ReadDocument& out) {
  return DecodeStrictObject(v, "document", {"format_version", "completed", "choices", "decisions"},
                            [&](int i, const json::Value& f) -> base::Error {
                              switch (i) {
                                case 0:
                                  return json::Decode(f, out.format_version);
                                case 1:
                                  return json::Decode(f, out.completed);
                                case 2:
                                  return DecodeStrictMap(f, out.choices, DecodeChoice);
                                default:
                                  return DecodeStrictMap(f, out.decisions, DecodeLegacy);
                              }
                            });
}

bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool Usable(const InstallationObservation& o) { return !o.version.empty() && o.problem.empty(); }

}  // namespace

base::Error Validate(const Snapshot& snapshot) {
  for (const auto& [name, choice] : snapshot.choices) {
    bool bad_path =
        !choice.path.empty() && (choice.path[0] != '/' || platform::paths::Clean(choice.path) != choice.path);
    if (name.empty() || bad_path) return base::Errorf("invalid CLI choice for {}", base::Quote(name));
  }
  return {};
}

base::Result<std::string> EncodeChoices(const Snapshot& snapshot) {
  TRY(Validate(snapshot));
  return json::MarshalIndent(Document{kFormatVersion, snapshot.completed, snapshot.choices}, "  ");
}

base::Partial<Snapshot> DecodeChoices(std::string_view text) {
  Snapshot out;
  json::Decoder decoder(text);
  base::Result<json::Value> value = decoder.Next();
  if (!value.ok()) return {out, base::Wrap(value.error(), "read CLI choices")};
  ReadDocument doc;
  if (base::Error err = DecodeDocument(*value, doc)) return {out, base::Wrap(err, "read CLI choices")};
  base::Result<json::Value> rest = decoder.Next();
  if (rest.ok() || !base::Is(rest.error(), base::kErrEOF)) {
    return {out, base::Error::New("read CLI choices: trailing data")};
  }
  if (doc.format_version == 2) {
    out.completed = doc.completed;
    out.choices = std::move(doc.choices);
  } else if (doc.format_version == 1) {
    // A legacy file names candidates, not decisions: the user is asked again.
    for (const auto& [name, d] : doc.decisions) {
      bool omitted = d.omitted;
      bool selected = !d.selected_path.empty();
      if (!IsDigest(d.candidate_set) || omitted == selected || (omitted && !doc.completed)) {
        return {out, base::Errorf("invalid legacy CLI choice for {}", name)};
      }
      out.choices[name] = Choice{std::nullopt, d.selected_path};
    }
  } else {
    return {out, base::Errorf("CLI choices format {} is not supported", doc.format_version)};
  }
  if (base::Error err = Validate(out)) return {Snapshot{}, err};
  return {out, {}};
}

// --- the store ---

base::Partial<std::unique_ptr<Choices>> Choices::Open(const std::string& state_dir) {
  if (state_dir.empty()) return {std::unique_ptr<Choices>(new Choices("")), base::Error()};
  std::unique_ptr<Choices> store(new Choices(platform::paths::Join({state_dir, kChoicesFileName})));
  base::Result<std::string> text = platform::filestore::ReadWholeFile(store->file_);
  base::Error err;
  Snapshot snapshot;
  if (!text.ok()) {
    if (!base::Is(text.error(), base::kErrNotExist)) err = base::Wrap(text.error(), "read CLI choices");
  } else {
    auto decoded = DecodeChoices(*text);
    snapshot = std::move(decoded.value);
    err = std::move(decoded.error);
  }
  {
    base::MutexLock lock(store->mu_);
    store->current_ = std::move(snapshot);
    store->load_error_ = err;
  }
  return {std::move(store), err};
}

base::Partial<Snapshot> Choices::Current() const {
  base::MutexLock lock(mu_);
  return {current_, load_error_};
}

base::Error Choices::Commit(const Snapshot& snapshot) {
  base::MutexLock lock(mu_);
  if (load_error_) return load_error_;
  return CommitLocked(snapshot);
}

base::Error Choices::Reset() {
  base::MutexLock lock(mu_);
  return CommitLocked(Snapshot{});
}

base::Error Choices::CommitLocked(const Snapshot& snapshot) {
  if (file_.empty()) return base::Error::New("CLI choices: state directory is unavailable");
  std::string text = TRY(EncodeChoices(snapshot));
  TRY_WRAP(platform::filestore::MkdirAll(DirOf(file_), 0755), "save CLI choices");
  TRY_WRAP(platform::atomicfile::Write(file_, text, 0600), "save CLI choices");
  current_ = snapshot;
  load_error_ = {};
  return {};
}

base::Error Choices::Change(const base::Context& ctx, const invokers::Registry& registry, const std::string& cli,
                            std::optional<bool> enabled, const std::string& path) {
  std::shared_ptr<invokers::Invoker> inv = registry.ByName(cli);
  if (!inv) return base::Errorf("unsupported CLI {}", base::Quote(cli));
  auto [snapshot, load_error] = Current();
  if (load_error) return load_error;
  std::vector<invokers::Installation> found = DiscoverInstallations(*inv);
  Choice current;
  if (auto it = snapshot.choices.find(cli); it != snapshot.choices.end()) current = it->second;
  std::string chosen = current.path;
  if (!path.empty()) {
    const invokers::Installation* match = nullptr;
    for (const auto& inst : found) {
      if (inst.path == path) {
        match = &inst;
        break;
      }
    }
    if (match == nullptr || !Usable(Inspect(ctx, *inv, *match))) {
      return base::Errorf("installation {} is not usable for {}", base::Quote(path), cli);
    }
    chosen = path;
  }
  if (enabled.has_value() && *enabled && chosen.empty() && found.size() == 1) chosen = found.front().path;
  if (base::Error err = ctx.Err()) return err;
  snapshot.choices[cli] = Choice{enabled.has_value() ? enabled : current.enabled, chosen};
  return Commit(snapshot);
}

base::Result<std::vector<Observation>> Choices::Observe(const base::Context& ctx, const invokers::Registry& registry) {
  auto [snapshot, load_error] = Current();
  if (load_error) return load_error;
  std::vector<Observation> out;
  for (const std::string& name : registry.Names()) {
    std::shared_ptr<invokers::Invoker> inv = registry.ByName(name);
    if (!inv) continue;  // removed since the names were read
    Observation o;
    o.name = name;
    if (auto it = snapshot.choices.find(name); it != snapshot.choices.end()) o.choice = it->second;
    for (const auto& inst : DiscoverInstallations(*inv)) o.installations.push_back(Inspect(ctx, *inv, inst));
    out.push_back(std::move(o));
  }
  return out;
}

// --- discovery and inspection ---

std::vector<invokers::Installation> DiscoverInstallations(invokers::Invoker& inv) {
  if (auto* resolver = invokers::Offers<invokers::InstallationResolver>(&inv)) return resolver->ResolveInstallations();
  if (auto* locator = invokers::Offers<invokers::BinaryLocator>(&inv)) {
    if (std::optional<std::string> path = locator->ResolveBinary()) {
      return {invokers::Installation{*path, *path, std::string(invokers::kMethodUnknown)}};
    }
  }
  return {};
}

InstallationObservation Inspect(const base::Context& ctx, invokers::Invoker& inv,
                                const invokers::Installation& installation) {
  InstallationObservation out{installation, "", ""};
  auto* inspector = invokers::Offers<invokers::VersionInspector>(&inv);
  if (inspector == nullptr) {
    out.problem = inv.Name() + " does not support version inspection";
    return out;
  }
  base::Result<std::string> version = inspector->InspectVersion(ctx, installation.path);
  if (!version.ok()) {
    out.problem = version.error().Message();
  } else if (version->empty()) {
    out.problem = std::string(kNoVersionProblem);
  } else {
    out.version = *version;
  }
  return out;
}

ProviderInspection InspectProviders(const base::Context& ctx, const std::string& path,
                                    invokers::ProviderAuthenticationProber& prober, invokers::ModelQuerier* querier,
                                    base::Clock& clock) {
  ProviderInspection out;
  std::vector<invokers::AuthenticationProvider> providers = prober.AuthenticationProviders();
  out.providers.resize(providers.size());
  {
    std::vector<base::Thread> probes;
    probes.reserve(providers.size());
    for (size_t i = 0; i < providers.size(); ++i) {
      probes.emplace_back("provider probe", [&, i] {
        ProviderObservation& slot = out.providers[i];
        slot.provider = providers[i].id;
        slot.sign_in_hint = providers[i].sign_in_hint;
        base::Result<bool> ready = prober.ProbeProviderAuthentication(ctx, path, providers[i].id);
        slot.checked_at = clock.NowUnixMilli();
        if (ready.ok()) {
          slot.ready = *ready;
        } else {
          slot.error = ready.error().Message();
        }
      });
    }
  }  // every probe has ended here
  if (querier != nullptr) {
    base::Result<std::vector<invokers::ModelOffering>> models = querier->QueryModels(ctx, path);
    if (models.ok()) {
      out.models = std::move(*models);
    } else {
      out.catalog_error = models.error().Message();
    }
  }
  for (ProviderObservation& p : out.providers) {
    for (const auto& m : out.models) {
      if (m.provider == p.provider) ++p.model_count;
    }
  }
  return out;
}

}  // namespace domain::providers::clis
