#include "domain/appupdates/testing/feed_server.h"

#include "base/json.h"
#include "platform/http/server.h"

namespace domain::appupdates::testing {

namespace keys = platform::webapp::updater::testing;
using base::json::Value;

FeedServer::FeedServer(keys::KeyPair key) : key_(std::move(key)) {
  server_ = std::make_unique<platform::httpclient::testing::TLSServer>(
      [this](platform::http::ResponseWriter& w, platform::http::Request& req) {
        std::string status_body;
        int status = 404;
        std::string type = "text/plain";
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query));
          const std::string updates = "/api/desktop/v1/updates/", files = "/files/",
                            changelog = "/api/desktop/v1/changelog/";
          if (req.path.starts_with(updates)) {
            auto it = manifests_.find(req.path.substr(updates.size()));
            if (it != manifests_.end()) {
              status = it->second.first;
              status_body = it->second.second;
              type = "application/json";
            }
          } else if (req.path.starts_with(files)) {
            ++artifact_requests_;
            cv_.notify_all();
            std::unique_lock hold(mu_, std::adopt_lock);
            cv_.wait(hold, [&] { return !hold_; });
            hold.release();
            auto it = artifacts_.find(req.path.substr(files.size()));
            if (it != artifacts_.end()) {
              status = 200;
              status_body = it->second;
              type = "application/octet-stream";
            }
          } else if (req.path.starts_with(changelog)) {
            auto it = notes_.find(req.path.substr(changelog.size()));
            if (it != notes_.end()) {
              status = 200;
              status_body = it->second;
              type = "text/markdown; charset=utf-8";
            }
          }
        }
        w.headers().Set("Content-Type", type);
        w.headers().Set("Content-Length", std::to_string(status_body.size()));
        w.WriteHeader(status);
        (void)w.Write(status_body);
      });
}

FeedServer::~FeedServer() { server_.reset(); }

std::string FeedServer::ManifestURL() const { return server_->Origin() + "/api/desktop/v1/updates/stable"; }

std::string FeedServer::ManifestJSON(const PublishedRelease& s) const {
  const keys::KeyPair& signer = s.signer != nullptr ? *s.signer : key_;
  const keys::KeyPair& id_signer = s.identity_signer != nullptr ? *s.identity_signer : key_;
  std::string digest = s.digest_algo == "sha512" || s.signature_algo == "ed25519ph" ? keys::Sha512(s.artifact)
                                                                                    : keys::Sha256(s.artifact);
  std::string signature =
      s.signature_algo == "ed25519ph" ? keys::SignEd25519ph(signer, digest) : keys::SignEd25519(signer, digest);
  if (s.signature) signature = *s.signature;
  std::string version = s.version;
  if (!version.empty() && (version[0] == 'v' || version[0] == 'V')) version.erase(0, 1);

  Value id_artifact = Value::EmptyObject();
  id_artifact.Set("Platform", s.identity_platform.empty() ? s.platform : s.identity_platform);
  id_artifact.Set("Arch", s.identity_arch);
  id_artifact.Set("DigestAlgo", s.digest_algo);
  id_artifact.Set("Digest", keys::Base64(digest));
  Value payload = Value::EmptyObject();
  payload.Set("schemaVersion", 1);
  payload.Set("Product", s.identity_product.empty() ? "tarnwick-desktop" : s.identity_product);
  payload.Set("Version", s.identity_version.empty() ? version : s.identity_version);
  payload.Set("Channel", s.identity_channel.empty() ? s.channel : s.identity_channel);
  Value list = Value::EmptyArray();
  list.Append(id_artifact);
  payload.Set("Artifacts", list);
  std::string payload_text = *base::json::Marshal(payload);
  std::string payload_sig = keys::SignEd25519(id_signer, payload_text);
  if (s.tamper_identity) payload_text[payload_text.size() / 2] ^= 1;
  Value identity = Value::EmptyObject();
  identity.Set("Payload", keys::Base64(payload_text));
  identity.Set("Signature", keys::Base64(payload_sig));

  Value artifact = Value::EmptyObject();
  artifact.Set("url", s.url.empty() ? "/files/" + s.file_name : s.url);
  artifact.Set("filename", s.file_name);
  artifact.Set("size", static_cast<int64_t>(s.artifact.size()));
  artifact.Set("platform", s.platform);
  artifact.Set("arch", s.arch);
  artifact.Set("digestAlgo", s.digest_algo);
  artifact.Set("digest", keys::Base64(digest));
  artifact.Set("signatureAlgo", s.signature_algo);
  artifact.Set("signature", keys::Base64(signature));
  Value m = Value::EmptyObject();
  m.Set("schemaVersion", s.schema_version);
  m.Set("version", s.version);
  if (!s.manifest_channel.empty()) m.Set("channel", s.manifest_channel);
  m.Set("name", s.name);
  m.Set("notes", s.notes);
  m.Set("publishedAt", "2025-05-01T10:00:00Z");
  Value artifacts = Value::EmptyArray();
  artifacts.Append(artifact);
  m.Set("artifacts", artifacts);
  Value metadata = Value::EmptyObject();
  metadata.Set("tarnwickRelease", identity);
  m.Set("metadata", metadata);
  return *base::json::Marshal(m);
}

void FeedServer::Publish(const PublishedRelease& release) {
  std::string json = ManifestJSON(release);
  std::lock_guard lock(mu_);
  manifests_[release.channel] = {200, json};
  artifacts_[release.file_name] = release.artifact;
}

void FeedServer::SetManifest(const std::string& channel, std::string body, int status) {
  std::lock_guard lock(mu_);
  manifests_[channel] = {status, std::move(body)};
}

void FeedServer::SetArtifact(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  artifacts_[name] = std::move(bytes);
}

void FeedServer::SetNotes(const std::string& version, std::string markdown) {
  std::lock_guard lock(mu_);
  notes_[version] = std::move(markdown);
}

void FeedServer::HoldArtifacts(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}

int FeedServer::artifact_requests() const {
  std::lock_guard lock(mu_);
  return artifact_requests_;
}

std::vector<std::string> FeedServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace domain::appupdates::testing
