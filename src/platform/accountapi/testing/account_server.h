#pragma once
// A scripted account service on loopback (plain HTTP on 127.0.0.1) for tests: the six Published
// Profile routes with multipart publishes, idempotency keys, expected-version checks, cursor
// pages and the refusals the client maps, plus hooks that answer in place of a route, require
// a client upgrade, or accept a publish and then drop the connection.
//
// The server sees packages as bytes: what a package holds (its format, presentation, manifest
// and digest) comes from the describer the test installs (the Profiles tests decode real
// packages); the default describes any bytes as format 1 with their SHA-256 as digest.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/accountapi/client.h"
#include "platform/http/handler.h"

namespace platform::http {
class Server;
}

namespace platform::accountapi::testing {

struct Described {
  int64_t package_format = 1;
  Presentation presentation;
  std::string manifest_json = "{}";
  std::string content_digest;
};
using Describer = std::function<base::Result<Described>(const std::string& archive)>;

// One publish or push as the server received it.
struct Received {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string command_json;                    // the "command" field without its newline
  std::string package;
  std::string package_filename;
  std::string package_type;
};

// Splits a multipart/form-data body: field name to {filename, part type, content}. Errors for
// anything malformed.
struct FormPart {
  std::string filename;
  std::string content_type;
  std::string content;
};
base::Result<std::map<std::string, FormPart>> ParseMultipart(std::string_view content_type, std::string_view body);

class AccountServer {
 public:
  AccountServer();
  ~AccountServer();

  // "http://127.0.0.1:PORT"
  std::string Origin() const;
  // Client settings for this server.
  Settings ClientSettings() const;

  void SetDescriber(Describer describer) EXCLUDES(mu_);
  // Answers instead of the routes while it returns true.
  void SetResponder(std::function<bool(http::ResponseWriter&, http::Request&)> responder) EXCLUDES(mu_);
  // Every request is refused with 426 "client_upgrade_required".
  void SetUpgradeRequired(bool on) EXCLUDES(mu_);
  // The next publish or push is stored, and then the connection is dropped without an answer.
  void DropNextAcceptedPublish() EXCLUDES(mu_);
  // Catalog page size (the client asks for 50).
  void SetPageSize(int n) EXCLUDES(mu_);
  // Makes the Published Profile vanish (its routes answer 404 "not_found").
  void Remove(const std::string& published_profile_id) EXCLUDES(mu_);

  // Puts `archive` in place of an existing version (a server that changed what it serves).
  void Replace(const std::string& published_profile_id, int64_t version, const std::string& archive) EXCLUDES(mu_);
  // Seeds a Published Profile with a first version; returns its ID.
  std::string Seed(const std::string& archive, const std::string& changelog) EXCLUDES(mu_);

  std::vector<Received> received() const EXCLUDES(mu_);
  // Every request's method and path with query, in order.
  std::vector<std::string> requests() const EXCLUDES(mu_);
  // Published Profile IDs in creation order, and the versions each holds.
  std::vector<std::string> profiles() const EXCLUDES(mu_);
  int64_t version_count(const std::string& published_profile_id) const EXCLUDES(mu_);

 private:
  struct Version {
    PublishedVersion record;
    std::string archive;
  };
  struct Profile {
    std::string id;
    std::vector<Version> versions;
    bool removed = false;
  };
  struct Attempt {
    std::string content;  // route, command and package
    std::string receipt;
  };

  void Serve(http::ResponseWriter& w, http::Request& req) EXCLUDES(mu_);
  void Publish(http::ResponseWriter& w, http::Request& req, const std::string& id) EXCLUDES(mu_);
  base::Result<Version> Describe(const std::string& id, int64_t number, const std::string& archive,
                                 const std::string& changelog) REQUIRES(mu_);
  Profile* Find(const std::string& id) REQUIRES(mu_);

  mutable base::Mutex mu_;
  Describer describer_ GUARDED_BY(mu_);
  std::function<bool(http::ResponseWriter&, http::Request&)> responder_ GUARDED_BY(mu_);
  bool upgrade_required_ GUARDED_BY(mu_) = false;
  bool drop_next_ GUARDED_BY(mu_) = false;
  int page_size_ GUARDED_BY(mu_) = 50;
  int64_t next_id_ GUARDED_BY(mu_) = 1;
  std::vector<Profile> profiles_ GUARDED_BY(mu_);
  std::map<std::string, Attempt> attempts_ GUARDED_BY(mu_);
  std::vector<Received> received_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

}  // namespace platform::accountapi::testing
