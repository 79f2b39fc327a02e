/*
 * Takes a request's bytes from Feed into Beast's parser, whose callbacks fill the connection's
 * `Request` and target string and check them on the way. Request line and fields are stored as
 * they arrive, while on_header_impl judges the target and the transfer codings once the whole
 * header is known, since both depend on fields that may come in any order. Body bytes of either
 * framing end in TakeBody, which charges the shared budget before storing or streaming them. A
 * check that fails goes through Refuse, which records the answer and stops the parse; errors Beast
 * finds itself set only `ec` and leave refusal() at status 0.
 */
#include "platform/http/parser.h"

#include <boost/beast/core/string.hpp>

#include "base/log.h"

namespace platform::http::internal {
namespace {

namespace bhttp = boost::beast::http;

std::string_view SV(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool IEquals(std::string_view a, std::string_view b) { return httpmsg::HeaderNameEqual(a, b); }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestParser::RequestParser(Request& req, std::string& target, BodyBudget& budget, std::atomic<uint64_t>& held,
                             uint32_t max_header, uint64_t max_body)
    : req_(req), target_(target), budget_(budget), held_(held) {
  header_limit(max_header);
  body_limit(max_body);
}

size_t RequestParser::Feed(std::string_view data, error_code& ec) {
  try {
    return put(boost::asio::const_buffer(data.data(), data.size()), ec);
  } catch (const std::exception& e) {
    // Only allocation can throw here; the request is answered rather than left hanging.
    base::log::Printf("http: parsing a request failed: {}", e.what());
    // No bytes count as used after a throw, though callbacks may already have stored part of
    // `data`.
    Refuse(500, "internal server error", ec);
    return 0;
  }
}

// The first refusal wins, so a later failure cannot replace its status. `text` is kept as a view
// and must outlive the parser; the callers here pass string literals. Setting `ec` is what makes
// Beast stop.
void RequestParser::Refuse(int status, std::string_view text, error_code& ec) {
  if (refusal_.status == 0) refusal_ = {status, text};
  ec = bhttp::error::bad_value;
}

// The views point into the input buffer, so both are copied. The target is only stored here,
// because an absolute form must be compared with a Host field not yet read. `version` is 11 for
// HTTP/1.1.
void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version, error_code&) {
  req_.method.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_version; }

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code& ec) {
  // Trailer fields of a chunked body are dropped: they arrive after the header was checked and
  // handed on, so nothing may take them for header fields.
  if (is_header_done()) return;
  if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return Refuse(431, "request header too large", ec);
  switch (f) {
    case bhttp::field::host:
      if (++hosts_ > 1) return Refuse(400, "duplicate Host header", ec);
      req_.host.assign(value.data(), value.size());
      break;
    case bhttp::field::expect:
      if (boost::beast::iequals(value, "100-continue")) expect_continue_ = true;
      break;
    // The te_ members add up over repeated Transfer-Encoding fields, so two fields are judged like
    // one joined list. Empty elements are skipped: ", chunked" counts one coding.
    case bhttp::field::transfer_encoding: {
      has_te_ = true;
      std::string_view rest = SV(value);
      for (;;) {
        size_t comma = rest.find(',');
        std::string_view coding = TrimOWS(rest.substr(0, comma));
        // A coding may carry parameters ("gzip;q=1"); only its name matters here.
        coding = TrimOWS(coding.substr(0, coding.find(';')));
        if (!coding.empty()) {
          if (IEquals(coding, "chunked")) {
            ++te_chunked_;
          } else {
            te_other_ = true;
          }
          te_last_.assign(coding);
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      break;
    }
    default:
      break;
  }
  req_.headers.Add(SV(name), SV(value));
}

bool RequestParser::CheckTransferEncoding(error_code& ec) {
  if (!has_te_) return true;
  // A body whose end cannot be told for certain would let the rest of it be read as another
  // request: refuse and close.
  if (version_ < 11 || !IEquals(te_last_, "chunked") || te_chunked_ != 1) {
    Refuse(400, "invalid Transfer-Encoding", ec);
    return false;
  }
  if (te_other_) {
    Refuse(501, "unsupported transfer coding", ec);
    return false;
  }
  return true;
}

bool RequestParser::CheckTarget() {
  std::string_view t = target_;
  if (t.empty()) return false;
  for (char c : t) {
    // Bytes from 0x80 up are negative where char is signed and fall to the first test; where it is
    // unsigned, the second one catches them.
    if (c <= 0x20 || c >= 0x7f || c == '#') return false;
  }
  if (t == "*") {
    if (req_.method != "OPTIONS") return false;
    req_.path = "*";
    req_.raw_query.clear();
    return true;
  }
  if (t[0] != '/') {
    // Absolute form: only for http and https, and only naming the host the request addressed.
    size_t sep = t.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = t.substr(0, sep);
    if (!IEquals(scheme, "http") && !IEquals(scheme, "https")) return false;
    std::string_view rest = t.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    if (hosts_ != 1 || !IEquals(authority, req_.host)) return false;
    t = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (t.empty() || t[0] == '?') {
      req_.path = "/";
      req_.raw_query = t.empty() ? std::string() : std::string(t.substr(1));
      return true;
    }
  }
  // Splitting comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c" has
  // the raw path "/a%3Fb" and the query "c". The query is kept undecoded.
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (raw_path.find('%') == std::string_view::npos) {
    // Nothing to decode: the connection's request keeps its path's storage.
    req_.path.assign(raw_path);
  } else {
    auto path = PercentDecode(raw_path, false);
    if (!path) return false;
    req_.path = std::move(*path);
  }
  if (q == std::string_view::npos) {
    req_.raw_query.clear();
  } else {
    req_.raw_query.assign(t.substr(q + 1));
  }
  return true;
}

void RequestParser::on_header_impl(error_code& ec) {
  if (!CheckTransferEncoding(ec)) return;
  // CheckTarget only reports a bool, so its refusal is made here; CheckTransferEncoding has
  // already made its own.
  if (!CheckTarget()) return Refuse(400, "invalid request target", ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  length_ = content_length;
}

size_t RequestParser::TakeBody(string_view body, error_code& ec) {
  if (body.empty()) return 0;
  // Only bytes that have arrived are charged; a declared length alone takes nothing from the
  // budget.
  if (!budget_.Take(body.size())) {
    Refuse(503, "too much request data in flight; try again later", ec);
    return 0;
  }
  // Counted before the append, which may throw, so that `held_` still matches what was taken from
  // the budget.
  held_ += body.size();
  if (stream_to_ != nullptr) {
    stream_to_->append(body.data(), body.size());
    return body.size();
  }
  // A declared length is reserved once, so a large body is not copied while it grows.
  if (req_.body.empty() && length_ && *length_ > body.size()) req_.body.reserve(*length_);
  req_.body.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return TakeBody(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) { return TakeBody(body, ec); }

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace platform::http::internal
