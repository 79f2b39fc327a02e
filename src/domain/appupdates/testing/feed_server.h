#pragma once
// A loopback HTTPS update feed for tests: per-channel manifests under
// /api/desktop/v1/updates/<channel>, artifacts under /files/, release notes under
// /api/desktop/v1/changelog/<version>, with releases signed by a key pair made in the test.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpclient/testing/tls_server.h"
#include "platform/webapp/updater/testing/keys.h"

namespace domain::appupdates::testing {

// One release as the publisher would describe it; the knobs spoil one thing at a time.
struct PublishedRelease {
  std::string version;           // as written in the manifest
  std::string channel;           // the channel served from (and signed into the identity)
  std::string manifest_channel;  // the manifest's "channel" (empty: left out)
  std::string name = "Tarnwick";
  std::string notes = "Manifest notes";
  std::string artifact;  // the bytes
  std::string file_name = "Tarnwick-x86_64.AppImage";
  std::string url;  // empty: "/files/" + file_name, relative
  std::string digest_algo = "sha256";
  std::string signature_algo = "ed25519";
  int64_t schema_version = 1;
  std::string platform = "linux";
  std::string arch = "x86_64";
  // The identity document's values; empty takes the release's own.
  std::string identity_product;
  std::string identity_version;
  std::string identity_channel;
  std::string identity_platform;
  std::string identity_arch;                                                     // "" matches any architecture
  std::optional<std::string> signature;                                          // raw bytes replacing the right one
  const platform::webapp::updater::testing::KeyPair* signer = nullptr;           // the artifact signer
  const platform::webapp::updater::testing::KeyPair* identity_signer = nullptr;  // the identity signer
  bool tamper_identity = false;  // flip a byte of the payload after signing
};

class FeedServer {
 public:
  explicit FeedServer(platform::webapp::updater::testing::KeyPair key);
  ~FeedServer();

  // Serves `release` as the manifest of its channel and its artifact under /files/.
  void Publish(const PublishedRelease& release);
  // Serves a raw manifest body (or only a status) for a channel.
  void SetManifest(const std::string& channel, std::string body, int status = 200);
  void SetArtifact(const std::string& name, std::string bytes);
  void SetNotes(const std::string& version, std::string markdown);
  // The manifest JSON text a release makes.
  std::string ManifestJSON(const PublishedRelease& release) const;

  // "https://127.0.0.1:PORT/api/desktop/v1/updates/stable"
  std::string ManifestURL() const;
  platform::httpclient::Client Trusting() const { return server_->Trusting(); }
  const platform::webapp::updater::testing::KeyPair& key() const { return key_; }
  // While held, artifact requests wait (after being counted) until released.
  void HoldArtifacts(bool hold);
  int artifact_requests() const;
  // "path?query" of every request so far.
  std::vector<std::string> Requests() const;

 private:
  platform::webapp::updater::testing::KeyPair key_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int artifact_requests_ = 0;
  std::map<std::string, std::pair<int, std::string>> manifests_;
  std::map<std::string, std::string> artifacts_;
  std::map<std::string, std::string> notes_;
  std::vector<std::string> requests_;
  std::unique_ptr<platform::httpclient::testing::TLSServer> server_;
};

}  // namespace domain::appupdates::testing
