/*
 * Talks to the account server over HTTP: it lists Published Profiles, fetches versions and
 * packages, and publishes new ones. Client::New checks the base URL and prepares the fixed headers
 * once; after that each call fills a Request and hands it to Exchange, which applies the deadline,
 * the size cap and the media type rules and turns a refusal into a ServerError. The calls then
 * decode the body and pass errors through MapError, which adds guidance and the sentinels callers
 * test for. Publishing first builds a multipart body, and a download makes two exchanges, version
 * first.
 */
#include "platform/accountapi/client.h"

#include <arpa/inet.h>

#include <chrono>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/httpclient/url.h"

namespace platform::accountapi {
namespace {

// Covers one exchange from collecting the credential headers to the last body byte. Download makes
// two exchanges, so it can take up to twice this long.
constexpr auto kRequestLimit = std::chrono::seconds(90);

bool IsLoopbackHost(std::string_view host) {
  if (base::strings::ToLowerASCII(host) == "localhost") return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address in its IPv6 form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The media type of a Content-Type value: parameters dropped, lower case.
std::string MediaType(std::string_view content_type) {
  // Without a semicolon `semi` is npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" becomes "application/json".
  size_t semi = content_type.find(';');
  return base::strings::ToLowerASCII(base::strings::TrimSpaceASCII(content_type.substr(0, semi)));
}

// Returned by the reply handlers to end a transfer on purpose. Exchange recognises it and so does
// not report it as a network failure.
inline constexpr base::Sentinel kStopReading{"accountapi: enough of the body"};

// What a reply reader keeps while the body arrives.
struct Reply {
  long status = 0;
  // Set once the response head is in; it separates a failure to reach the server from a failure
  // while reading its reply.
  bool head = false;
  std::string body;
  base::Error refused;  // the reader's own verdict, which stopped the transfer
};

// Redirects are not followed, so a 3xx reply counts as a refusal here.
bool Success(long status) { return status >= 200 && status <= 299; }

// The service's error body: the first JSON value of at most 1 MiB. A code that does not decode
// is dropped; a guidance that did is kept.
base::Error ServiceError(long status, std::string_view body) {
  std::string code;
  std::string guidance;
  // Exchange may hand over one byte more than the cap, which is cut off here. Only the first value
  // is read, so anything after it is ignored, and a body that is no JSON object leaves both
  // strings empty.
  base::json::Decoder decoder(body.substr(0, static_cast<size_t>(kErrorBodyCap)));
  if (auto value = decoder.Next(); value.ok() && value->is_object()) {
    // A guidance of the wrong type discards the code as well, which is why guidance is read first.
    // {"code":"x","guidance":5} yields the fallback code and no guidance, while
    // {"code":5,"guidance":"Wait"} yields the fallback code with "Wait".
    bool bad = false;
    if (const base::json::Value* g = value->Find("guidance"); g != nullptr && !g->is_null()) {
      if (g->is_string()) {
        guidance = g->as_string();
      } else {
        bad = true;
      }
    }
    if (const base::json::Value* c = value->Find("code"); c != nullptr && !c->is_null()) {
      if (c->is_string() && !bad) {
        code = c->as_string();
      }
    }
  }
  // Missing, empty and undecodable codes all end up here, so MapError has a code to choose by even
  // when the body was unusable.
  if (code.empty()) code = std::string(kCodeUnavailable);
  return base::Error::Make<ServerError>(status, std::move(code), std::move(guidance));
}

}  // namespace

// Gives the code alone; MapError puts the guidance in front of it.
void ServerError::Format(std::string& out) const {
  out += "Tarnwick server returned ";
  out += code_;
}

// Fallback wording for when the server sent no guidance of its own. Codes not listed get the
// general text at the end, so a new server code still produces a usable message.
std::string_view GuidanceFor(std::string_view code) {
  if (code == "not_found") {
    return "This Published Profile or Profile version is unavailable or your Account cannot access it.";
  }
  if (code == "rate_limited") return "The server received too many requests. Wait a minute, then retry.";
  if (code == "invalid_package") {
    return "The server rejected the Profile package without a detailed reason. Prepare a fresh review; if it still "
           "fails, contact support with this error.";
  }
  if (code == "invalid_request" || code == "invalid_content_type") {
    return "The server rejected the publish request. Check the changelog and prepare a fresh review; if it still "
           "fails, contact support with this error.";
  }
  if (code == "server_unavailable") return "The Tarnwick server is unavailable. Retry when the connection is restored.";
  if (code == "idempotency_conflict") {
    return "The server already received different content for this publish attempt. Contact support with this "
           "error to resolve the conflicting pending publish.";
  }
  if (code == "stale_profile_version") {
    return "A newer Profile version was published. Review the current version again.";
  }
  if (code == "client_upgrade_required") {
    return "Update Tarnwick to use this Published Profile format or server protocol.";
  }
  return "The Tarnwick server could not complete this Profile operation. Check your connection and retry; if it "
         "persists, contact support with the error code below.";
}

const RequestCredential& NoCredential() {
  // Built on first use and kept until the program ends, so callers may hold the reference.
  static const RequestCredential none;
  return none;
}

// One call as Exchange needs it. The defaults describe a plain JSON GET; a body that is present,
// even an empty one, also brings a Content-Type header.
struct Client::Request {
  std::string method = "GET";
  std::string route;
  std::string accept = "application/json";
  std::optional<std::string> body;
  std::string content_type;
  std::string idempotency_key;
  bool package = false;  // the package reader instead of the JSON one
  // Largest successful body in bytes. Each caller must set it: with the default 0 a single byte
  // already counts as too large.
  int64_t cap = 0;
};

base::Result<std::unique_ptr<Client>> Client::New(Settings settings) {
  std::string_view base = settings.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto url = httpclient::ParseURL(base);
  auto invalid = [] { return base::Error::New("Tarnwick server URL is invalid"); };
  if (!url.ok() || url->host.empty() || url->has_user_info || url->has_query || url->has_fragment ||
      !url->path.empty()) {
    return invalid();
  }
  // Plain http is accepted for this machine only, because the credential headers would otherwise
  // cross the network unencrypted.
  if (url->scheme != "https" && !(url->scheme == "http" && IsLoopbackHost(url->host))) return invalid();
  if (base::strings::TrimSpace(settings.app_version).empty()) {
    return base::Error::New("Tarnwick app version is required");
  }
  // These headers stay the same for the life of the client, so they are built once. "darwin" is
  // sent as "macos"; a platform outside the three known ones sends no platform header.
  std::vector<std::string> report;
  std::string platform_name;
  if (settings.platform == "darwin") platform_name = "macos";
  if (settings.platform == "windows") platform_name = "windows";
  if (settings.platform == "linux") platform_name = "linux";
  if (!platform_name.empty()) report.push_back("X-Tarnwick-Platform: " + platform_name);
  if (!settings.deployment.empty()) report.push_back("X-Tarnwick-Deployment: " + settings.deployment);
  if (!settings.launcher_version.empty()) report.push_back("X-Tarnwick-Launcher-Version: " + settings.launcher_version);
  // Overrides the caller's setting. A redirect then comes back as an ordinary 3xx reply, and the
  // credential headers are not sent on to another address.
  settings.http.follow_redirects = false;
  // Rebuilt from the parsed parts, without a trailing slash, so that a route can follow directly.
  std::string normalised = url->scheme + "://" + url->HostPort();
  return std::unique_ptr<Client>(new Client(std::move(settings), std::move(normalised), std::move(report)));
}

Client::Client(Settings settings, std::string base_url, std::vector<std::string> report_headers)
    : settings_(std::move(settings)), base_url_(std::move(base_url)), report_headers_(std::move(report_headers)) {}

// Performs one request. `body` is written only on success; on any error it stays as the caller
// passed it. A refusal by the reply handlers takes precedence over a transport error, and that
// over the status.
base::Error Client::Exchange(const base::Context& parent, const RequestCredential& credential, const Request& request,
                             std::string& body) const {
  auto [ctx, cancel] = base::WithTimeout(parent, kRequestLimit, base::RealClock());
  // Cancels the timeout on every way out, including the early returns below, so that it does not
  // linger after a quick reply.
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  std::vector<std::string> headers;
  headers.push_back("X-Tarnwick-App-Version: " + settings_.app_version);
  headers.push_back("X-Tarnwick-App-Distribution: " + settings_.distribution);
  for (const std::string& h : report_headers_) headers.push_back(h);
  headers.push_back("Accept: " + (request.accept.empty() ? std::string("application/json") : request.accept));
  if (request.body) {
    headers.push_back("Content-Type: " +
                      (request.content_type.empty() ? std::string("application/json") : request.content_type));
  }
  if (!request.idempotency_key.empty()) headers.push_back("X-Tarnwick-Idempotency-Key: " + request.idempotency_key);
  // Runs under the deadline and before the line break check, so headers added by the credential
  // are checked like the others.
  if (base::Error err = credential.AddHeaders(ctx, headers)) {
    return base::Wrap(err, "construct Tarnwick server request");
  }
  // A line break inside a value would end the header early and turn the rest into another header.
  // The whole request is refused, and nothing has been sent at this point.
  for (const std::string& h : headers) {
    if (h.find_first_of("\r\n") != std::string::npos) {
      return base::Error::New("construct Tarnwick server request: a header holds a line break");
    }
  }

  Reply reply;
  const std::string_view too_large =
      request.package ? "Published Profile package is too large" : "Published Profile response is too large";
  httpclient::Handlers handlers;
  handlers.on_head = [&](const httpclient::Response& r) -> base::Error {
    // The head has to be recorded before any body arrives, as the body handler picks its limit by
    // the status.
    reply.head = true;
    reply.status = r.status;
    std::string type = MediaType(r.content_type);
    // A JSON call demands the JSON type whatever the status, while a package call checks the type
    // only on success. A refused download therefore still reaches ServiceError, which copes with a
    // body that is not JSON.
    if (!request.package && type != "application/json") {
      // A refusal in another media type is reported as that, not by its code.
      reply.refused = base::Error::New("Published Profile response has an unexpected media type");
    } else if (request.package && Success(r.status) && type != kPackageMediaType) {
      reply.refused = base::Error::New("Published Profile package has an unexpected media type");
    }
    return reply.refused ? base::Error(kStopReading) : base::Error();
  };
  handlers.on_body = [&](std::string_view piece) -> base::Error {
    int64_t limit = Success(reply.status) ? request.cap : kErrorBodyCap;
    // Room for one byte beyond the limit tells a body of exactly the limit from a longer one. With
    // a limit of 10 and 8 bytes held, a piece of 5 is cut to 3; the 11 bytes then exceed 10 and
    // the transfer stops. The max keeps a negative room from turning into a huge size.
    int64_t room = limit + 1 - static_cast<int64_t>(reply.body.size());
    reply.body.append(piece.substr(0, static_cast<size_t>(std::max<int64_t>(0, room))));
    if (static_cast<int64_t>(reply.body.size()) > limit) {
      // Too long is an error only for a successful reply. An overlong error body just stops here,
      // and ServiceError works with the part received.
      if (Success(reply.status)) reply.refused = base::Error::New(std::string(too_large));
      return kStopReading;
    }
    return {};
  };

  // A view into the request's own body, so a large archive is not copied; `request` outlives the
  // call to Send.
  std::optional<std::string_view> send;
  if (request.body) send = *request.body;
  auto sent = httpclient::Send(ctx, request.method, base_url_ + request.route, headers, send, settings_.http, handlers);
  // Has to come before the look at `sent`, which in this case only holds the stop signal and not
  // the reason.
  if (reply.refused) return reply.refused;
  // The stop signal without a refusal means an overlong error body, which goes on to the status
  // check. A real failure while reading is reported as such, even if the status was already a
  // refusal.
  if (!sent.ok() && !base::Is(sent.error(), kStopReading)) {
    if (!reply.head) return base::Wrap(sent.error(), "contact Tarnwick server");
    return base::Wrap(sent.error(),
                      request.package ? "read Published Profile package" : "read Published Profile response");
  }
  if (!Success(reply.status)) return ServiceError(reply.status, reply.body);
  body = std::move(reply.body);
  return {};
}

// Turns a server refusal into a message for the user. Success and errors that did not come from
// the server, such as a decoding failure, pass through unchanged, so callers can apply it to
// whatever they have.
base::Error Client::MapError(base::Error err) const {
  if (!err) return err;
  const ServerError* server = base::As<ServerError>(err);
  if (server == nullptr) return err;
  std::string guidance(base::strings::TrimSpace(server->guidance()));
  // The server's own guidance wins; one of nothing but white space counts as missing. For
  // rate_limited the result reads "The server received too many requests. Wait a minute, then
  // retry. (Tarnwick server returned rate_limited)".
  if (guidance.empty()) guidance = std::string(GuidanceFor(server->code()));
  std::string text = guidance + " (" + err.Message() + ")";
  // `err` is copied and not moved, because `server` points into it and is still read below.
  base::Error mapped = base::Error::WithCause(std::move(text), err);
  const std::string& code = server->code();
  // Joining lets callers test for the condition while keeping the text. The sentinels in the
  // settings are dereferenced here, so they must be set when the client is made.
  if (code == kCodeUpgrade) return base::Join(*settings_.sentinels.needs_app_update, mapped);
  if (code == kCodeStale) return base::Join(*settings_.sentinels.advanced, mapped);
  // Needs the status as well as the code, so the same code under another status gets the guidance
  // but not the sentinel.
  if (server->status() == 404 && code == kCodeNotFound) return base::Join(*settings_.sentinels.unavailable, mapped);
  return mapped;
}

namespace {

// One JSON value, and nothing but white space after it.
template <class T>
base::Error DecodeReply(std::string_view body, T& out) {
  if (base::Error err = base::json::Unmarshal(body, out)) return base::Wrap(err, "decode Published Profile response");
  return {};
}

// The server wraps a version in an object with the single member "version"; this type exists to
// unwrap it.
struct VersionReply {
  PublishedVersion version;
};
TW_JSON_FIELDS(VersionReply, base::json::Field("version", &VersionReply::version))

std::string Route(std::string_view id) { return std::string(kRoutePrefix) + "/" + httpclient::EscapePathSegment(id); }

}  // namespace

// Fetches one page of at most 50 entries. An empty cursor asks for the first page.
base::Result<PublishedCatalogPage> Client::Catalog(const base::Context& ctx, const RequestCredential& credential,
                                                   std::string_view cursor) const {
  Request request;
  request.route = std::string(kRoutePrefix) + "?limit=50";
  // The cursor is encoded, since it may hold characters with a meaning of their own in a query.
  if (!cursor.empty()) request.route += "&" + httpclient::EncodeQuery({{"cursor", std::string(cursor)}});
  request.cap = kCatalogCap;
  std::string body;
  PublishedCatalogPage page;
  base::Error err = Exchange(ctx, credential, request, body);
  if (!err) err = DecodeReply(body, page);
  if (err) return MapError(err);
  for (PublishedProfile& p : page.profiles) {
    // Images the server names by a path of its own become full URLs; other values stay as they
    // came.
    if (p.presentation.image.starts_with(kImagePrefix)) p.presentation.image = base_url_ + p.presentation.image;
  }
  return page;
}

// Shared by InspectCurrent and Download, which differ only in the route. Errors leave here already
// mapped, so callers must not map them again.
base::Result<PublishedVersion> Client::FetchVersion(const base::Context& ctx, const RequestCredential& credential,
                                                    std::string route) const {
  Request request;
  request.route = std::move(route);
  request.cap = kVersionCap;
  std::string body;
  VersionReply reply;
  base::Error err = Exchange(ctx, credential, request, body);
  if (!err) err = DecodeReply(body, reply);
  if (err) return MapError(err);
  // The move is spelled out because returning a member of a local does not move by itself.
  return std::move(reply.version);
}

base::Result<PublishedVersion> Client::InspectCurrent(const base::Context& ctx, const RequestCredential& credential,
                                                      std::string_view published_profile_id) const {
  return FetchVersion(ctx, credential, Route(published_profile_id) + "/current");
}

base::Result<Download> Client::Download(const base::Context& ctx, const RequestCredential& credential,
                                        std::string_view published_profile_id, int64_t version) const {
  const std::string route = Route(published_profile_id) + "/versions/" + std::to_string(version);
  // Qualified because inside this method the plain name means the method and not the type.
  accountapi::Download out;
  // Comes first, so a version that cannot be had ends the call before the package is requested.
  // Both requests build on the same route and hence name the same version.
  out.version = TRY(FetchVersion(ctx, credential, route));
  Request request;
  request.route = route + "/package";
  request.accept = std::string(kPackageMediaType);
  request.package = true;
  request.cap = kPackageCap;
  // The package bytes go straight into the result without decoding. An error drops the whole
  // result, including the version already fetched.
  if (base::Error e = Exchange(ctx, credential, request, out.artifact)) return MapError(e);
  return out;
}

// Returns the multipart body together with its Content-Type value. The two belong together, as the
// boundary appears in both.
base::Result<std::pair<std::string, std::string>> EncodePublishBody(const PublishCommand& command,
                                                                    std::string_view archive) {
  // 24 random bytes make a boundary of 48 hex digits, below the 70 characters multipart allows.
  // The archive is not searched for the boundary; its length makes a chance match practically
  // impossible.
  unsigned char random[24];
  if (base::Error err = base::RandomBytes(random)) return base::Wrap(err, "construct Published Profile command");
  std::string boundary;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : random) {
    boundary += kHex[c >> 4];
    boundary += kHex[c & 15];
  }
  auto json = base::json::Marshal(command);
  if (!json.ok()) return base::Wrap(json.error(), "encode Published Profile command");
  std::string body;
  // The 512 is slack for the part headers and boundaries. It only saves reallocations, so
  // exceeding it would do no harm.
  body.reserve(archive.size() + json->size() + 512);
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"command\"\r\n\r\n";
  body += *json;
  // The first newline still belongs to the command part and ends its JSON. The CRLF after it is
  // part of the delimiter, as multipart requires.
  body += "\n\r\n--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"package\"; filename=\"profile.twprofile\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  // Added byte for byte with no transfer encoding, so its size on the wire is its real size.
  body += archive;
  body += "\r\n--" + boundary + "--\r\n";
  return std::pair{std::move(body), "multipart/form-data; boundary=" + boundary};
}

base::Result<PublishReceipt> Client::Publish(const base::Context& ctx, const RequestCredential& credential,
                                             std::string_view archive, std::string_view changelog,
                                             std::string_view idempotency_key) const {
  // A first publish carries no expected version.
  return SendPublish(ctx, credential, std::string(kRoutePrefix), PublishCommand{0, std::string(changelog)}, archive,
                     idempotency_key);
}

// Differs from Publish in the route, which names an existing Published Profile, and in the version
// the caller believes to be current, which travels in the command.
base::Result<PublishReceipt> Client::PushVersion(const base::Context& ctx, const RequestCredential& credential,
                                                 std::string_view published_profile_id, std::string_view archive,
                                                 int64_t expected_current_version, std::string_view changelog,
                                                 std::string_view idempotency_key) const {
  return SendPublish(ctx, credential, Route(published_profile_id) + "/versions",
                     PublishCommand{expected_current_version, std::string(changelog)}, archive, idempotency_key);
}

// Common end of both publish calls: encodes, posts and decodes the receipt.
base::Result<PublishReceipt> Client::SendPublish(const base::Context& ctx, const RequestCredential& credential,
                                                 std::string route, const PublishCommand& command,
                                                 std::string_view archive, std::string_view idempotency_key) const {
  Request request;
  request.method = "POST";
  request.route = std::move(route);
  auto encoded = EncodePublishBody(command, archive);
  // Returned without MapError, since nothing has been sent and no server reply exists to explain.
  if (!encoded.ok()) return encoded.error();
  request.body = std::move(encoded->first);
  request.content_type = std::move(encoded->second);
  // Identifies the attempt across retries. The boundary is drawn anew each time, so the raw bodies
  // of two tries differ even with equal content. A key reused for different content is what the
  // idempotency_conflict guidance describes.
  request.idempotency_key = std::string(idempotency_key);
  request.cap = kReceiptCap;
  std::string body;
  PublishReceipt receipt;
  base::Error err = Exchange(ctx, credential, request, body);
  if (!err) err = DecodeReply(body, receipt);
  if (err) return MapError(err);
  return receipt;
}

}  // namespace platform::accountapi
