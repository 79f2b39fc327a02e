/*
 * Runs an HTTP service inside the test process that keeps profiles and their versions in memory
 * and records what it was sent. A request enters Serve, which logs it, applies the upgrade
 * refusal, offers it to the responder and then routes it; the POST routes go on to Publish, while
 * the GET routes answer from profiles_. Publish, Seed and Replace turn an archive into a Version
 * through Describe, so a describer set later does not alter versions already stored. The test's
 * calls and the handler share this state under mu_, and Publish takes that lock itself, so Serve
 * must not hold it when calling.
 */
#include "platform/accountapi/testing/account_server.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "platform/digest/digest.h"
#include "platform/http/server.h"

namespace platform::accountapi::testing {
namespace {

void Answer(http::ResponseWriter& w, int status, const std::string& json) {
  // Headers have to be in place before WriteHeader sends the status.
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json);
}

// Builds a body such as {"code":"no_route"} and adds the guidance member only when there is text
// for it. Both values are quoted as JSON because guidance can carry a describer's error message,
// which may hold quotes or line breaks.
void Refuse(http::ResponseWriter& w, int status, std::string_view code, std::string_view guidance = {}) {
  std::string body = "{\"code\":" + base::json::QuoteString(code);
  if (!guidance.empty()) body += ",\"guidance\":" + base::json::QuoteString(guidance);
  Answer(w, status, body + "}");
}

// The value of `name="..."` in a Content-Disposition line.
std::string DispositionValue(std::string_view line, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  size_t at = 0;
  while ((at = line.find(key, at)) != std::string_view::npos) {
    // The key must start a parameter, so it has to follow a space, a semicolon or nothing. Looking
    // for name in `filename="a"; name="b"` first hits the tail of filename, where the preceding
    // character is "e", and goes on to find "b".
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
      size_t start = at + key.size();
      size_t end = line.find('"', start);
      if (end == std::string_view::npos) return {};
      return std::string(line.substr(start, end - start));
    }
    at += key.size();
  }
  return {};
}

// Returns one piece more than there are separators, so "a//b" gives "a", "" and "b", and empty
// input gives one empty piece. Callers may therefore read element 0 unchecked. The pieces are
// views into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    size_t next = s.find(sep, at);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, next - at));
    at = next + sep.size();
  }
}

template <class T>
bool ParseInt(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be the number: "12x", an empty string and a value too large for T all
  // fail.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<std::map<std::string, FormPart>> ParseMultipart(std::string_view content_type, std::string_view body) {
  std::string_view type = base::strings::TrimSpaceASCII(content_type.substr(0, content_type.find(';')));
  if (base::strings::ToLowerASCII(type) != "multipart/form-data") return base::Error::New("not multipart/form-data");
  size_t b = content_type.find("boundary=");
  if (b == std::string_view::npos) return base::Error::New("no boundary");
  std::string boundary(content_type.substr(b + 9));
  // A quoted boundary loses its first and last character, so a five-character "abc" with quotes
  // becomes abc.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  // Text before the first boundary is refused, which lets the first part's headers start right
  // after the delimiter and its CRLF.
  if (!body.starts_with(delimiter + "\r\n")) return base::Error::New("body does not open with the boundary");
  std::map<std::string, FormPart> parts;
  size_t pos = delimiter.size() + 2;
  while (true) {
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return base::Error::New("part without header end");
    std::string_view head = body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter, not to the content. A part whose text
    // ends in a newline therefore keeps it, which Publish relies on for the command field.
    // Starting at head_end + 4 skips the blank line that ends the headers.
    size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return base::Error::New("part without closing boundary");
    FormPart part;
    part.content = std::string(body.substr(head_end + 4, next - head_end - 4));
    std::string name;
    for (std::string_view line : Split(head, "\r\n")) {
      // Header names are matched in lower case, but the values are taken from the original line,
      // so the case of names and filenames survives.
      std::string lower = base::strings::ToLowerASCII(line);
      if (lower.starts_with("content-disposition:")) {
        if (lower.find("form-data") == std::string::npos) return base::Error::New("part is not form-data");
        name = DispositionValue(line, "name");
        part.filename = DispositionValue(line, "filename");
      } else if (lower.starts_with("content-type:")) {
        part.content_type = std::string(base::strings::TrimSpaceASCII(line.substr(13)));
      }
    }
    if (name.empty()) return base::Error::New("part without a name");
    if (parts.contains(name)) return base::Error::New("part named twice");
    parts.emplace(name, std::move(part));
    pos = next + 2 + delimiter.size();
    // A closing "--" ends the form only when nothing but an optional CRLF follows; any other text
    // after it falls through to the error below.
    if (body.substr(pos) == "--\r\n" || body.substr(pos) == "--") return parts;
    if (!body.substr(pos).starts_with("\r\n")) return base::Error::New("bad text after a boundary");
    pos += 2;
  }
}

AccountServer::AccountServer() {
  {
    base::MutexLock lock(mu_);
    describer_ = [](const std::string& archive) -> base::Result<Described> {
      Described d;
      d.presentation.name = "Scripted";
      d.content_digest = digest::Sha256Hex(archive);
      return d;
    };
  }
  // The handler captures `this`, so the describer above is installed before the first request can
  // arrive.
  server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); });
  // Port 0 lets the system pick a free port, so several servers can run at once. The port is read
  // before the listener is moved into the server.
  auto listener = http::ListenTCP("127.0.0.1:0");
  if (!listener.ok()) std::abort();
  port_ = listener->port();
  if (server_->Serve(std::move(*listener))) std::abort();
}

// Closes the server while mu_ and the state its handler uses still exist, since members are
// destroyed only after this body.
AccountServer::~AccountServer() { server_->Close(); }

std::string AccountServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

Settings AccountServer::ClientSettings() const {
  Settings s;
  s.base_url = Origin();
  s.app_version = "1.0.0-test";
  return s;
}

void AccountServer::SetDescriber(Describer describer) {
  base::MutexLock lock(mu_);
  describer_ = std::move(describer);
}
void AccountServer::SetResponder(std::function<bool(http::ResponseWriter&, http::Request&)> responder) {
  base::MutexLock lock(mu_);
  responder_ = std::move(responder);
}
void AccountServer::SetUpgradeRequired(bool on) {
  base::MutexLock lock(mu_);
  upgrade_required_ = on;
}
void AccountServer::DropNextAcceptedPublish() {
  base::MutexLock lock(mu_);
  drop_next_ = true;
}
void AccountServer::SetPageSize(int n) {
  base::MutexLock lock(mu_);
  // With 0 the catalog answers an empty page without a cursor.
  page_size_ = n;
}
void AccountServer::Remove(const std::string& published_profile_id) {
  base::MutexLock lock(mu_);
  // Only sets a flag: the ID stays in profiles() and its versions are still counted. An unknown ID
  // is ignored.
  if (Profile* p = Find(published_profile_id)) p->removed = true;
}

std::vector<Received> AccountServer::received() const {
  base::MutexLock lock(mu_);
  return received_;
}
std::vector<std::string> AccountServer::requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}
std::vector<std::string> AccountServer::profiles() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const Profile& p : profiles_) ids.push_back(p.id);
  return ids;
}
int64_t AccountServer::version_count(const std::string& published_profile_id) const {
  base::MutexLock lock(mu_);
  for (const Profile& p : profiles_) {
    if (p.id == published_profile_id) return static_cast<int64_t>(p.versions.size());
  }
  return 0;
}

// Also finds removed profiles, so callers that serve clients check `removed` themselves. The
// pointer goes into profiles_ and is void once that vector grows, so it is used only under the
// same lock.
AccountServer::Profile* AccountServer::Find(const std::string& id) {
  for (Profile& p : profiles_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Builds a version without storing it, so a describer error leaves the profiles as they were. The
// describer runs with mu_ held and must not call back into the server's locking methods. The
// publish time is fixed, which keeps answers the same from run to run.
base::Result<AccountServer::Version> AccountServer::Describe(const std::string& id, int64_t number,
                                                             const std::string& archive, const std::string& changelog) {
  Described d = TRY(describer_(archive));
  Version v;
  v.archive = archive;
  v.record.published_profile_id = id;
  v.record.version = number;
  v.record.package_format = d.package_format;
  v.record.presentation = d.presentation;
  v.record.changelog = changelog;
  v.record.manifest.text = d.manifest_json;
  v.record.content_digest = d.content_digest;
  v.record.package_size = static_cast<int64_t>(archive.size());
  v.record.published_at = "2026-12-16T12:00:00Z";
  return v;
}

void AccountServer::Replace(const std::string& published_profile_id, int64_t version, const std::string& archive) {
  base::MutexLock lock(mu_);
  Profile* p = Find(published_profile_id);
  // Versions count from 1 and sit at index version - 1. An unknown profile or a number out of
  // range is a mistake in the test and ends the process.
  if (p == nullptr || version < 1 || version > static_cast<int64_t>(p->versions.size())) std::abort();
  Version& old = p->versions[static_cast<size_t>(version - 1)];
  auto v = Describe(p->id, version, archive, old.record.changelog);
  if (!v.ok()) std::abort();
  // Number and changelog carry over, so only what comes from the archive changes.
  old = std::move(*v);
}

std::string AccountServer::Seed(const std::string& archive, const std::string& changelog) {
  base::MutexLock lock(mu_);
  char hex[33];
  // Pads the counter to 32 hex digits, which with the closing NUL fill the 33 bytes; 10 becomes 31
  // zeros and "a". Publish draws on the same counter, so seeded and published IDs never collide.
  std::snprintf(hex, sizeof hex, "%032llx", static_cast<unsigned long long>(next_id_++));
  Profile p;
  p.id = std::string("published_profile_") + hex;
  auto v = Describe(p.id, 1, archive, changelog);
  if (!v.ok()) std::abort();
  p.versions.push_back(std::move(*v));
  profiles_.push_back(std::move(p));
  return profiles_.back().id;
}

void AccountServer::Serve(http::ResponseWriter& w, http::Request& req) {
  std::function<bool(http::ResponseWriter&, http::Request&)> responder;
  {
    base::MutexLock lock(mu_);
    // Logged before any refusal or responder, so requests() also shows those that no route
    // answered.
    requests_.push_back(req.method + " " + req.RequestURI());
    // The copy is called after the lock is released, so a responder may use the server's own
    // methods, even SetResponder, without deadlock or destroying itself while it runs.
    responder = responder_;
    if (upgrade_required_) {
      Refuse(w, 426, kCodeUpgrade);
      return;
    }
  }
  if (responder && responder(w, req)) return;

  std::string_view path = req.path;
  const std::string_view prefix = kRoutePrefix;
  if (!path.starts_with(prefix)) return Refuse(w, 404, "no_route");
  path.remove_prefix(prefix.size());
  if (path.empty()) {
    if (req.method == "POST") return Publish(w, req, {});
    if (req.method != "GET") return Refuse(w, 405, "method_not_allowed");
    // Taken only after the POST branch has returned, because Publish locks mu_ itself.
    base::MutexLock lock(mu_);
    size_t start = 0;
    // The cursor is the index of the next entry in the list of live profiles. One past the end
    // gives an empty page, not an error.
    if (auto cursor = req.QueryValue("cursor")) {
      if (!ParseInt(*cursor, start)) return Refuse(w, 400, "invalid_request");
    }
    PublishedCatalogPage page;
    std::vector<const Profile*> live;
    for (const Profile& p : profiles_) {
      if (!p.removed) live.push_back(&p);
    }
    for (size_t i = start; i < live.size() && page.profiles.size() < static_cast<size_t>(page_size_); ++i) {
      const Version& current = live[i]->versions.back();
      page.profiles.push_back(PublishedProfile{live[i]->id, current.record.presentation, current.record.version,
                                               "Profile version " + std::to_string(current.record.version),
                                               current.record.changelog});
      // A cursor is set only when the page is full and more follows. With three live profiles and
      // a page size of 2, the first page stops at i = 1 and hands out "2"; the second holds one
      // profile and no cursor.
      if (i + 1 < live.size() && page.profiles.size() == static_cast<size_t>(page_size_)) {
        page.next_cursor = std::to_string(i + 1);
      }
    }
    return Answer(w, 200, *base::json::Marshal(page));
  }
  // The prefix has to end at a slash, so a longer word that merely begins with it is no route.
  if (!path.starts_with("/")) return Refuse(w, 404, "no_route");
  path.remove_prefix(1);
  // "ID/versions/3/package" gives four segments, and the number of segments tells the routes below
  // apart.
  std::vector<std::string_view> segments = Split(path, "/");
  std::string id(segments[0]);
  if (segments.size() == 2 && segments[1] == "versions" && req.method == "POST") return Publish(w, req, id);
  if (req.method != "GET") return Refuse(w, 405, "method_not_allowed");

  base::MutexLock lock(mu_);
  Profile* profile = Find(id);
  if (profile == nullptr || profile->removed) return Refuse(w, 404, kCodeNotFound);
  auto wrap = [](const PublishedVersion& v) { return "{\"version\":" + *base::json::Marshal(v) + "}"; };
  // back() needs at least one version, and each stored profile has one: Seed adds the version
  // first, and Publish takes a new profile out again when describing fails.
  if (segments.size() == 2 && segments[1] == "current") return Answer(w, 200, wrap(profile->versions.back().record));
  if ((segments.size() == 3 || segments.size() == 4) && segments[1] == "versions") {
    int64_t n = 0;
    // Text that is no number gets the same 404 as a version that does not exist. The check also
    // makes the index n - 1 valid.
    if (!ParseInt(segments[2], n) || n < 1 || n > static_cast<int64_t>(profile->versions.size())) {
      return Refuse(w, 404, kCodeNotFound);
    }
    const Version& v = profile->versions[static_cast<size_t>(n - 1)];
    if (segments.size() == 3) return Answer(w, 200, wrap(v.record));
    if (segments[3] == "package") {
      w.headers().Set("Content-Type", std::string(kPackageMediaType));
      w.WriteHeader(200);
      (void)w.Write(v.archive);
      return;
    }
  }
  Refuse(w, 404, "no_route");
}

void AccountServer::Publish(http::ResponseWriter& w, http::Request& req, const std::string& id) {
  Received got;
  got.method = req.method;
  got.path = req.path;
  // Names are lowered so tests can look them up in one spelling; of a repeated header, the one
  // visited last stays.
  for (const auto& [name, value] : req.headers.fields()) got.headers[base::strings::ToLowerASCII(name)] = value;
  std::string content_type = req.headers.Get("Content-Type").value_or("");
  // Parsing needs only the request, so it runs before the lock. A form that fails here or below is
  // not added to received_.
  auto parts = ParseMultipart(content_type, req.body);
  if (!parts.ok()) return Refuse(w, 415, "invalid_content_type");
  auto command = parts->find("command");
  auto package = parts->find("package");
  // The required newline also guarantees that the size() - 1 below cannot wrap on an empty field.
  if (command == parts->end() || package == parts->end() || !command->second.content.ends_with("\n")) {
    return Refuse(w, 400, "invalid_request");
  }
  got.command_json = command->second.content.substr(0, command->second.content.size() - 1);
  got.package = package->second.content;
  got.package_filename = package->second.filename;
  got.package_type = package->second.content_type;
  std::string key = req.headers.Get("X-Tarnwick-Idempotency-Key").value_or("");

  base::MutexLock lock(mu_);
  received_.push_back(got);
  auto cmd = base::json::UnmarshalAs<PublishCommand>(got.command_json);
  // Parsed a second time as a plain value, because presence of the expected version is checked on
  // the member itself.
  auto value = base::json::Parse(got.command_json);
  bool carries_expected = value.ok() && value->is_object() && value->Find("expected_current_version") != nullptr;
  // A new profile must not name an expected version and a push must. Both sides are true for a
  // first publish that carries one, and both false for a push that lacks it, so equality means
  // refusal.
  if (!cmd.ok() || key.empty() || carries_expected == id.empty()) return Refuse(w, 400, "invalid_request");

  std::string content = id + "\n" + got.command_json + "\n" + got.package;
  // Looked up before the version check, since a retry would otherwise look stale: a push expecting
  // 1 makes version 2, and its repeat still expects 1 but gets the first receipt. The same key
  // with other content is a conflict.
  if (auto it = attempts_.find(key); it != attempts_.end()) {
    if (it->second.content != content) return Refuse(w, 409, kCodeIdempotencyConflict);
    return Answer(w, 200, it->second.receipt);
  }
  Profile* profile = nullptr;
  if (id.empty()) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032llx", static_cast<unsigned long long>(next_id_++));
    // Stored before it is described because Describe needs the ID. The pointer is taken after the
    // push, which may move the vector.
    profiles_.push_back(Profile{std::string("published_profile_") + hex, {}, false});
    profile = &profiles_.back();
  } else {
    profile = Find(id);
    if (profile == nullptr || profile->removed) return Refuse(w, 404, kCodeNotFound);
    // The number of versions equals the current version number, as pushes only append.
    if (cmd->expected_current_version != static_cast<int64_t>(profile->versions.size())) {
      return Refuse(w, 409, kCodeStale);
    }
  }
  auto version = Describe(profile->id, static_cast<int64_t>(profile->versions.size()) + 1, got.package, cmd->changelog);
  if (!version.ok()) {
    // Takes back the empty profile; its number stays used, so the next ID skips one.
    if (id.empty()) profiles_.pop_back();
    return Refuse(w, 422, "invalid_package", version.error().Message());
  }
  // Copied out of the version before it is moved into the profile below.
  PublishReceipt receipt{profile->id,
                         version->record.version,
                         version->record.package_format,
                         version->record.content_digest,
                         "req_" + std::to_string(requests_.size()),
                         "2026-12-16T12:00:00Z"};
  profile->versions.push_back(std::move(*version));
  std::string json = *base::json::Marshal(receipt);
  // Only accepted publishes are kept, so a key whose publish was refused can be sent again with
  // other content.
  attempts_[key] = Attempt{content, json};
  // By now the version and receipt are stored, so a retry with the same key gets the receipt
  // instead of making a second version. Refusals and replays return earlier and leave the flag
  // set.
  if (drop_next_) {
    drop_next_ = false;
    req.close_after = true;
    w.Fail();
    return;
  }
  Answer(w, 200, json);
}

}  // namespace platform::accountapi::testing
