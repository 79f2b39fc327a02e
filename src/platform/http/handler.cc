/*
 * Implements the parts of the handler vocabulary that do not depend on a connection: URL escaping,
 * request accessors, handler wrappers, whole-answer helpers, body access and the in-memory
 * Recorder. The answer helpers work purely through ResponseWriter's virtual methods, setting
 * headers before WriteHeader and the body last, so they serve any writer. Body access goes by the
 * request's state: a stream if one is set, an error while the body is pending, else the stored
 * body.
 */
#include "platform/http/handler.h"

#include <fmt/format.h>
#include <unistd.h>

namespace platform::http {
namespace {

inline constexpr base::ContextKey<bool> kServerRequestKey{"http.server-request"};

// Gives -1 for anything but a hex digit, which PercentDecode takes as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  // Most paths have nothing to decode.
  if (s.find_first_of(plus_is_space ? std::string_view("%+") : std::string_view("%")) == std::string_view::npos) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: in "ab%4" the escape starts at 2 and 2 + 2 reaches
      // the size 4, so it is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a "/". Decoded bytes are not scanned again, so "%2541"
      // becomes "%41" and not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index kHex within 0 to 15 after the shift. A space
  // becomes "%20", not "+".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = PercentDecode(part.substr(0, eq), true);
    // A key that does not decode is skipped, so one malformed parameter does not hide the others.
    if (!key || *key != name) continue;
    // A bare "name" without "=" counts as present and empty, unlike an absent one.
    if (eq == std::string_view::npos) return std::string();
    auto value = PercentDecode(part.substr(eq + 1), true);
    // A malformed value is passed over too: for "a=%zz&a=1" the result is "1".
    if (value) return value;
  }
  return std::nullopt;
}

std::string Request::RequestURI() const {
  std::string out;
  // Always a path, so the result can follow an origin without changing its authority.
  if (path.empty() || path[0] != '/') out.push_back('/');
  // Re-escape only what cannot stand in a path.
  for (unsigned char c : path) {
    // "%" is escaped as well, so a literal one in `path` survives decoding: "/50% off" gives
    // "/50%25%20off". The query below is appended raw, still in its escaped form.
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

Handler Chain(Handler inner, const std::vector<Middleware>& layers) {
  // Wrapping runs from last to first: layers {A, B} give A(B(inner)), so A sees the request first.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

Handler Blocking(Handler next) {
  // The offloaded closure holds its own reference, so `next` lives until it has run even if the
  // returned handler is destroyed earlier. The writer and request are held by reference only and
  // must outlive it.
  auto shared = std::make_shared<const Handler>(std::move(next));
  return [shared](ResponseWriter& w, Request& r) { w.Offload([shared, &w, &r] { (*shared)(w, r); }); };
}

// The writer owns `peer_fd` even on failure, hence the close; `on_end` is never called here.
base::Result<std::shared_ptr<Tunnel>> ResponseWriter::JoinTunnel(std::string, int peer_fd, std::string,
                                                                 std::function<void()>) {
  ::close(peer_fd);
  return base::Error::New("http: tunnels are not supported here");
}

void ResponseWriter::WritePrebuilt(int status, std::string_view fields, std::string_view body) {
  while (!fields.empty()) {
    size_t end = fields.find("\r\n");
    std::string_view line = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Add, not Set, so repeated names such as Set-Cookie all remain.
    headers().Add(std::string(line.substr(0, colon)), std::string(value));
  }
  WriteHeader(status);
  if (!body.empty()) (void)Write(body);
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  // One more than the text for the line break appended below: "no" declares 3 bytes.
  w.headers().Set("Content-Length", std::to_string(text.size() + 1));
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void WriteResponse(ResponseWriter& w, const httpmsg::Response& resp) {
  for (const auto& [name, value] : resp.headers.fields()) w.headers().Add(name, value);
  // A 204 or 304 has no body, so no length is made up for it; one set by the handler stays.
  if (!w.headers().Has("Content-Length") && resp.status != 204 && resp.status != 304) {
    w.headers().Set("Content-Length", std::to_string(resp.body.size()));
  }
  w.WriteHeader(resp.status);
  if (!resp.body.empty()) (void)w.Write(resp.body);
}

Handler FromSimple(std::function<httpmsg::Response(const Request&)> fn) {
  return [fn = std::move(fn)](ResponseWriter& w, Request& r) { WriteResponse(w, fn(r)); };
}

base::Result<std::string_view> BodyReader::Next() {
  if (req_.body_stream != nullptr) return req_.body_stream->Next();
  if (req_.body_pending) return base::Error(kErrBodyNotRead);
  // The stored body is one piece; the empty piece from the second call on tells the reader it has
  // ended.
  if (gave_) return std::string_view();
  gave_ = true;
  return std::string_view(req_.body);
}

std::optional<uint64_t> BodyReader::length() const {
  if (req_.body_stream != nullptr) return req_.body_stream->length();
  return req_.body.size();
}

base::Result<std::string_view> BoundedBody(Request& req, int64_t limit) {
  if (req.body_pending) return base::Error(kErrBodyNotRead);
  if (limit < 0) limit = 0;
  if (static_cast<int64_t>(req.body.size()) > limit) {
    // Set before the error returns, so the connection closes whatever answer the handler then
    // gives.
    req.close_after = true;
    return base::Error(kErrBodyTooLarge);
  }
  return std::string_view(req.body);
}

base::Result<std::string> ReadBoundedBody(Request& req, int64_t limit) {
  // TRY returns BoundedBody's error early; on success the bytes are copied, so the result outlives
  // the request.
  return std::string(TRY(BoundedBody(req, limit)));
}

bool IsServerRequest(const base::Context& ctx) {
  const bool* v = ctx.Value(kServerRequestKey);
  return v != nullptr && *v;
}

base::Context MarkServerRequest(const base::Context& ctx) { return base::WithValue(ctx, kServerRequestKey, true); }

void Recorder::WriteHeader(int status) {
  // Later calls change nothing, so the status of the first one stands.
  if (wrote_) return;
  wrote_ = true;
  resp_.status = status;
}

base::Error Recorder::Write(std::string_view data) {
  if (!wrote_) WriteHeader(200);
  resp_.body.append(data);
  return {};
}

}  // namespace platform::http
