#include "platform/http/writer.h"

#include <cstring>

#include <fmt/format.h>

#include <unistd.h>

#include "base/log.h"

namespace platform::http::internal {
namespace {

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

bool OriginHostMatches(std::string_view origin, std::string_view host) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return httpmsg::HeaderNameEqual(rest, host);
}

constexpr std::string_view kCRLF = "\r\n";

// Whether `s` holds CR or LF (or, for a field name, a colon). Eight bytes at a time: a byte
// loop (or find_first_of, which searches the set once per character) cost more than building
// the rest of the head.
bool HasLineBreak(std::string_view s, bool colon) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // Some byte of v is zero: exact, for any v.
  auto any_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  auto has = [&](uint64_t v) {
    return any_zero(v ^ (kOnes * '\r')) || any_zero(v ^ (kOnes * '\n')) || (colon && any_zero(v ^ (kOnes * ':')));
  };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    if (has(v)) return true;
  }
  if (i == s.size()) return false;
  // The rest, filled up with zero bytes, which are none of the three.
  uint64_t v = 0;
  std::memcpy(&v, s.data() + i, s.size() - i);
  return has(v);
}

}  // namespace

void ServerWriter::Reset(bool head, bool http11, bool keep_alive, bool on_io_thread) {
  is_head_ = head;
  http11_ = http11;
  keep_alive_ = keep_alive;
  on_io_thread_ = on_io_thread;
  collect_ = kCollectBytes;
  headers_.Clear();
  status_ = 200;
  written_ = sent_header_ = chunked_ = close_delimited_ = upgraded_ = prebuilt_ = false;
  declared_.reset();
  body_sent_ = 0;
  buf_.clear();
  if (buf_.capacity() > (256u << 10)) std::string().swap(buf_);
  fields_ = static_body_ = {};
  nparts_ = 0;
  err_ = {};
}

void ServerWriter::WriteHeader(int status) {
  if (written_) return;
  if (status < 100 || status > 999) status = 500;
  written_ = true;
  status_ = status;
}

void ServerWriter::BuildHead(bool blank_line) {
  sent_header_ = true;
  if (!prebuilt_ && BodyAllowed(status_) && !is_head_) {
    // The first Content-Length field, read in place.
    const std::string* cl = nullptr;
    for (const auto& f : headers_.fields()) {
      if (httpmsg::HeaderNameEqual(f.first, "Content-Length")) {
        cl = &f.second;
        break;
      }
    }
    if (cl != nullptr) {
      declared_ = std::strtoull(cl->c_str(), nullptr, 10);
    } else if (http11_) {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      close_delimited_ = true;
    }
  }
  if (!keep_alive_ || close_delimited_) headers_.Set("Connection", "close");
  std::string_view reason = httpmsg::StatusText(status_);
  head_.assign("HTTP/1.1 ");
  char code[4] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                  static_cast<char>('0' + status_ % 10), ' '};
  head_.append(code, 4);
  head_.append(reason.empty() ? std::string_view("Status") : reason);
  head_ += kCRLF;
  for (const auto& [name, value] : headers_.fields()) {
    // Header injection through a name or value is refused outright.
    if (HasLineBreak(name, true) || HasLineBreak(value, false)) continue;
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += kCRLF;
  }
  if (blank_line) head_ += kCRLF;
}

base::Error ServerWriter::Write(std::string_view data) {
  if (!written_) WriteHeader(200);
  if (err_) return err_;
  if (upgraded_) return base::Error::New("http: write on an upgraded connection");
  if (prebuilt_) return base::Error::New("http: write after a prebuilt answer");
  if (is_head_ || !BodyAllowed(status_)) return {};
  if (on_io_thread_ || (!sent_header_ && buf_.size() + data.size() < collect_)) {
    buf_.append(data);
    return {};
  }
  if (data.size() >= 32 * 1024 && buf_.empty()) {
    // A large piece goes out as it is, with the header, without another copy.
    if (!sent_header_) BuildHead(true);
    std::string_view head = head_;
    if (chunked_) {
      frame_ = head_;
      fmt::format_to(std::back_inserter(frame_), "{:x}\r\n", data.size());
      std::array<std::string_view, 3> parts{frame_, data, kCRLF};
      err_ = s_.Send(parts);
      head_.clear();
      return err_;
    }
    if (declared_ && body_sent_ + data.size() > *declared_) {
      err_ = base::Error::New("http: wrote more than the declared Content-Length");
      return err_;
    }
    body_sent_ += data.size();
    std::array<std::string_view, 2> parts{head, data};
    err_ = s_.Send(parts);
    head_.clear();
    return err_;
  }
  buf_.append(data);
  if (buf_.size() >= 64 * 1024) return SendPending();
  return {};
}

base::Error ServerWriter::Flush() {
  if (!written_) WriteHeader(200);
  if (err_ || upgraded_ || prebuilt_) return err_;
  // On the I/O thread everything goes out at Finish, with its length.
  if (on_io_thread_) return {};
  return SendPending();
}

base::Error ServerWriter::SendPending() {
  std::string_view head;
  if (!sent_header_) {
    BuildHead(true);
    head = head_;
  }
  std::string_view body;
  if (!buf_.empty()) {
    if (declared_ && body_sent_ + buf_.size() > *declared_) {
      err_ = base::Error::New("http: wrote more than the declared Content-Length");
      buf_.clear();
      return err_;
    }
    body_sent_ += buf_.size();
    body = buf_;
  }
  if (head.empty() && body.empty()) return {};
  if (chunked_ && !body.empty()) {
    frame_.assign(head);
    fmt::format_to(std::back_inserter(frame_), "{:x}\r\n", body.size());
    std::array<std::string_view, 3> parts{frame_, body, kCRLF};
    err_ = s_.Send(parts);
  } else {
    std::array<std::string_view, 2> parts{head, body};
    err_ = s_.Send(parts);
  }
  head_.clear();
  buf_.clear();
  return err_;
}

void ServerWriter::WritePrebuilt(int status, std::string_view fields, std::string_view body) {
  if (written_ || upgraded_) {
    ResponseWriter::WritePrebuilt(status, fields, body);
    return;
  }
  WriteHeader(status);
  prebuilt_ = true;
  fields_ = fields;
  static_body_ = is_head_ || !BodyAllowed(status_) ? std::string_view() : body;
  declared_ = static_body_.size();
  body_sent_ = static_body_.size();
  // Sent by the connection at Finish, in one gathered write.
}

base::Result<std::shared_ptr<WebSocket>> ServerWriter::AcceptWebSocket(Request& req) {
  if (written_) return base::Error::New("http: websocket upgrade after the answer began");
  if (on_io_thread_) {
    // The handshake waits for the connection's own loop; it must run on the pool.
    base::log::Printf("http: websocket upgrade of {} on an I/O thread; the handler must run through Offload", req.path);
    req.close_after = true;
    WriteText(*this, 500, "internal server error");
    return base::Error::New("http: websocket upgrade on an I/O thread");
  }
  if (!s_.IsUpgradeRequest()) {
    req.close_after = true;
    WriteText(*this, 400, "websocket upgrade required");
    return base::Error::New("http: not a websocket upgrade request");
  }
  if (auto origin = req.headers.Get("Origin"); origin && !origin->empty() && !OriginHostMatches(*origin, req.host)) {
    req.close_after = true;
    WriteText(*this, 403, fmt::format("request Origin {} is not authorized for Host {}", *origin, req.host));
    return base::Error::New("http: websocket origin refused");
  }
  auto ws = s_.Upgrade(headers_);
  if (!ws.ok()) {
    err_ = ws.error();
    // A handshake that failed after the hand-over was answered by the websocket, which owns the
    // connection now: nothing more is sent here, and the connection serves no next request.
    if (s_.HandedOver()) upgraded_ = true;
    return ws.error();
  }
  written_ = true;
  upgraded_ = true;
  status_ = 101;
  return ws;
}

void ServerWriter::Fail() {
  if (!err_) err_ = base::Error::New("http: answer failed");
  keep_alive_ = false;
}

base::Result<std::shared_ptr<Tunnel>> ServerWriter::JoinTunnel(std::string head, int peer_fd, std::string peer_pending,
                                                               std::function<void()> on_end) {
  if (written_ || on_io_thread_) {
    ::close(peer_fd);
    return base::Error::New("http: a tunnel must begin before the answer, on a handler thread");
  }
  auto t = s_.Join(std::move(head), peer_fd, std::move(peer_pending), std::move(on_end));
  if (!t.ok()) {
    err_ = t.error();
    return t.error();
  }
  written_ = true;
  upgraded_ = true;
  status_ = 101;
  return t;
}

void ServerWriter::Offload(std::function<void()> rest, Expect expect) {
  if (on_io_thread_) {
    s_.Defer(std::move(rest), expect, false);
  } else {
    rest();
  }
}

void ServerWriter::OffloadStreaming(std::function<void()> rest) {
  if (on_io_thread_) {
    s_.Defer(std::move(rest), Expect::kMayBlock, true);
  } else {
    rest();
  }
}

bool ServerWriter::ServeAsync(std::function<void(std::shared_ptr<AsyncExchange>)> start) {
  if (!on_io_thread_ || written_ || upgraded_) return false;
  return s_.StartAsync(std::move(start));
}

bool ServerWriter::Finish() {
  nparts_ = 0;
  if (upgraded_) return false;
  if (!written_) WriteHeader(200);
  if (err_) return false;
  if (prebuilt_) {
    if (!sent_header_) {
      BuildHead(false);
      parts_ = {head_, fields_, kCRLF, static_body_};
      nparts_ = static_body_.empty() ? 3 : 4;
    }
    return keep_alive_;
  }
  if (!sent_header_) {
    // Nothing was sent yet, so the body's length is known.
    bool body = BodyAllowed(status_) && !is_head_;
    if (body && !headers_.Has("Content-Length")) headers_.Set("Content-Length", std::to_string(buf_.size()));
    BuildHead(true);
    bool again = keep_alive_;
    if (body && declared_ && *declared_ != buf_.size()) {
      if (buf_.size() > *declared_) return false;
      again = false;
    }
    parts_[0] = head_;
    nparts_ = 1;
    if (body && !buf_.empty()) parts_[nparts_++] = buf_;
    return again;
  }
  if (chunked_) {
    frame_.clear();
    if (!buf_.empty()) fmt::format_to(std::back_inserter(frame_), "{:x}\r\n", buf_.size());
    std::string_view body = buf_;
    std::array<std::string_view, 3> parts{
        frame_, body, buf_.empty() ? std::string_view("0\r\n\r\n") : std::string_view("\r\n0\r\n\r\n")};
    if (s_.Send(parts)) return false;
    buf_.clear();
  } else if (!buf_.empty()) {
    if (SendPending()) return false;
  }
  if (close_delimited_) return false;
  if (declared_ && *declared_ != body_sent_ && !is_head_ && BodyAllowed(status_)) return false;
  return keep_alive_;
}

}  // namespace platform::http::internal
