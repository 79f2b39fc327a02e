#include "platform/httpclient/client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "base/format.h"

namespace platform::httpclient {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Lists {
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  ~Lists() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

struct Transfer {
  CURL* easy = nullptr;
  const Handlers* handlers = nullptr;
  const base::Context* ctx = nullptr;
  bool follow = false;
  bool head_sent = false;
  Response head;
  base::Error stopped;  // the handler's error that stopped the transfer
};

void FillHead(CURL* easy, Response& r) {
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
  char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) r.content_type = type;
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) r.content_length = length;
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    r.location = location;
  }
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) r.url = url;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Runs on_head once for the final answer.
bool SendHead(Transfer* t) {
  if (t->head_sent) return true;
  t->head_sent = true;
  FillHead(t->easy, t->head);
  if (t->handlers->on_head) {
    if (base::Error err = t->handlers->on_head(t->head)) {
      t->stopped = err;
      return false;
    }
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // The body of a redirect that libcurl follows is not the answer.
  if (t->follow && IsRedirect(status)) return n;
  if (!SendHead(t)) return 0;
  if (t->handlers->on_body) {
    if (base::Error err = t->handlers->on_body(std::string_view(data, n))) {
      t->stopped = err;
      return 0;
    }
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Err() ? 1 : 0;
}

// One setting of the request: "httpclient: cannot configure the request: CURLOPT_NAME: why".
template <class Value>
base::Error SetOption(CURL* easy, CURLoption option, Value value) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc == CURLE_OK) return {};
  const curl_easyoption* known = curl_easy_option_by_id(option);
  return base::Errorf("httpclient: cannot configure the request: CURLOPT_{}: {}",
                      known != nullptr ? known->name : std::to_string(option), curl_easy_strerror(rc));
}

}  // namespace

base::Result<Response> Get(const base::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                           const Client& client, const Handlers& handlers) {
  return Send(ctx, "GET", url, headers, {}, client, handlers);
}

base::Result<Response> Send(const base::Context& parent, std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers, std::optional<std::string_view> body,
                            const Client& client, const Handlers& handlers) {
  InitCurlOnce();
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (client.timeout > base::Duration(0)) {
    auto [c, f] =
        base::WithTimeout(parent, client.timeout, client.clock != nullptr ? *client.clock : base::RealClock());
    ctx = c;
    cancel = f;
  }
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  Lists lists;
  for (const std::string& h : headers) lists.headers = curl_slist_append(lists.headers, h.c_str());
  // A body goes out at once: waiting for "100 Continue" only adds a round trip (or a second's
  // stall against servers that never send it).
  if (body) lists.headers = curl_slist_append(lists.headers, "Expect:");
  const std::string verb(method);
  for (const std::string& c : client.connect_to) lists.connect_to = curl_slist_append(lists.connect_to, c.c_str());
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return base::Error::New("httpclient: cannot start a request");
  struct Cleanup {
    CURL* e;
    ~Cleanup() { curl_easy_cleanup(e); }
  } cleanup{easy};

  Transfer t;
  t.easy = easy;
  t.handlers = &handlers;
  t.ctx = &ctx;
  t.follow = client.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_blob ca{const_cast<char*>(client.extra_ca_pem.data()), client.extra_ca_pem.size(), CURL_BLOB_COPY};
  // The first setting libcurl refuses ends the request, named (a libcurl built without a
  // feature refuses its option).
  base::Error refused;
  auto set = [&](CURLoption option, auto value) {
    if (!refused) refused = SetOption(easy, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, client.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(client.max_redirects));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, 65536L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, &t);
  if (body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
    if (verb != "POST") set(CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (verb != "GET") set(CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (lists.headers != nullptr) set(CURLOPT_HTTPHEADER, lists.headers);
  if (lists.connect_to != nullptr) set(CURLOPT_CONNECT_TO, lists.connect_to);
  if (!client.extra_ca_pem.empty()) set(CURLOPT_CAINFO_BLOB, &ca);
  if (client.timeout > base::Duration(0)) {
    // A backstop on the real clock; the context's deadline is the one that counts.
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(client.timeout).count());
    set(CURLOPT_TIMEOUT_MS, ms + 1000);
  }
  if (refused) return refused;

  CURLcode rc = curl_easy_perform(easy);
  if (t.stopped) return t.stopped;
  if (rc != CURLE_OK) {
    if (base::Error err = ctx.Err()) return base::Wrap(err, fmt::format("{} {}", verb, url));
    std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Errorf("{} {}: {}", verb, url, why);
  }
  if (!SendHead(&t)) return t.stopped;
  // libcurl knows a redirect's target only once the transfer is done.
  char* location = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    t.head.location = location;
  }
  return t.head;
}

}  // namespace platform::httpclient
