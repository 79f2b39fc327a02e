#include "platform/serviceproxy/internal.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "platform/serviceproxy/cookies.h"

namespace platform::serviceproxy {
namespace {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Headers that belong to one hop and are never copied to the next.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE",
    "Trailer",    "Transfer-Encoding", "Upgrade",    "Content-Length"};

// Comma-separated tokens of a header value, trimmed.
std::vector<std::string> Tokens(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string t(base::strings::TrimBlanks(list.substr(0, comma)));
    if (!t.empty()) out.push_back(std::move(t));
    if (comma == std::string_view::npos) break;
    list = list.substr(comma + 1);
  }
  return out;
}

bool HasToken(const httpmsg::Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    for (const auto& t : Tokens(v)) {
      if (base::strings::EqualFoldASCII(t, token)) return true;
    }
  }
  return false;
}

// Drops hop-by-hop headers and those the Connection header names; Content-Length goes too,
// since each hop's framing is made anew.
void RemoveHopByHop(httpmsg::Headers& h) {
  for (const auto& v : h.Values("Connection")) {
    for (const auto& t : Tokens(v)) h.Del(t);
  }
  for (auto name : kHopByHop) h.Del(name);
}

// The header name is one the application sets or forwards for itself.
bool PrivateRequestHeader(std::string_view name) {
  return StartsWithFold(name, "x-tarnwick-") || StartsWithFold(name, "x-forwarded-") ||
         base::strings::EqualFoldASCII(name, "Forwarded") || base::strings::EqualFoldASCII(name, "X-Real-IP");
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  // A name or value that could split the header block is left out.
  if (name.empty() || name.find_first_of("\r\n: ") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// The outbound request head: target, Host, filtered headers, cookies, Origin and forwarding.
// `length`: the body's length, nullopt when it goes chunked.
std::string RequestHead(const http::Request& req, const std::string& target_host, std::string_view scheme, bool upgrade,
                        std::optional<uint64_t> length) {
  httpmsg::Headers h = req.headers;
  std::string upgrade_to = upgrade ? h.GetOr("Upgrade") : "";
  RemoveHopByHop(h);
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.RequestURI(), target_host);
  bool has_origin = false;
  std::vector<std::string> cookie_lines;
  for (const auto& [name, value] : h.fields()) {
    if (PrivateRequestHeader(name) || base::strings::EqualFoldASCII(name, "Host")) continue;
    if (base::strings::EqualFoldASCII(name, "Cookie")) {
      cookie_lines.push_back(value);
      continue;
    }
    // The client's 100-continue was answered by our server; the Service gets the body at once,
    // so an interim answer of its own never stands in for its real one.
    if (base::strings::EqualFoldASCII(name, "Expect")) continue;
    if (base::strings::EqualFoldASCII(name, "Origin")) {
      if (!value.empty()) has_origin = true;
      continue;
    }
    AppendHeader(head, name, value);
  }
  std::string cookies = FilterRequestCookies(cookie_lines);
  if (!cookies.empty()) AppendHeader(head, "Cookie", cookies);
  if (has_origin) AppendHeader(head, "Origin", "http://" + target_host);
  AppendHeader(head, "X-Forwarded-Host", req.host);
  AppendHeader(head, "X-Forwarded-Proto", scheme);
  if (upgrade) {
    head += "Connection: Upgrade\r\n";
    AppendHeader(head, "Upgrade", upgrade_to);
  }
  if (!length) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (*length > 0 || (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" && !upgrade)) {
    head += fmt::format("Content-Length: {}\r\n", *length);
  }
  head += "\r\n";
  return head;
}

// The Service's Location made public when it names the Service's own address.
std::optional<std::string> PublicLocation(std::string_view location, std::string_view target_host,
                                          std::string_view public_origin) {
  std::string_view rest = location;
  size_t scheme_end = rest.find("://");
  size_t slash = rest.find('/');
  if (scheme_end != std::string_view::npos && scheme_end < slash) {
    rest = rest.substr(scheme_end + 3);
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
  } else {
    return std::nullopt;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host != target_host) return std::nullopt;
  std::string_view uri = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::string out(public_origin);
  if (uri.empty() || uri.front() != '/') out += '/';
  out.append(uri);
  return out;
}

// Sends all of `data` on a non-blocking socket. With `answered`, a Service that has stopped

constexpr size_t kReadBytes = 32 * 1024;

// Blocks of kReadBytes that each thread keeps for its next requests: a request then costs no
// allocation of its buffers, no zeroing of them, and none of the page faults that follow when
// the allocator hands freed blocks of this size back to the system between requests.
class Blocks {
 public:
  static std::unique_ptr<char[]> Take() {
    auto& kept = Kept();
    if (kept.empty()) return std::unique_ptr<char[]>(new char[kReadBytes]);
    auto b = std::move(kept.back());
    kept.pop_back();
    return b;
  }
  static void Give(std::unique_ptr<char[]> b) {
    auto& kept = Kept();
    if (b && kept.size() < kKeep) kept.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 32;
  static std::vector<std::unique_ptr<char[]>>& Kept() {
    thread_local std::vector<std::unique_ptr<char[]>> kept;
    return kept;
  }
};

// One block, taken when made and kept for the next user when dropped.
class Block {
 public:
  Block() : data_(Blocks::Take()) {}
  ~Block() { Blocks::Give(std::move(data_)); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  char* data() { return data_.get(); }
  static constexpr size_t size() { return kReadBytes; }

 private:
  std::unique_ptr<char[]> data_;
};

// Bytes read from the Service and not yet parsed. The parser takes only whole elements, so what
// it leaves stays and the next read is added behind it; a header longer than a block grows the
// buffer.
class Input {
 public:
  Input() = default;
  ~Input() {
    if (cap_ == kReadBytes) Blocks::Give(std::move(data_));
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::string_view view() const { return std::string_view(data_.get() + off_, end_ - off_); }
  bool empty() const { return off_ == end_; }
  void Consume(size_t n) { off_ += n; }
  void Clear() { off_ = end_ = 0; }
  // Room for the next read behind what is left (moved to the front first); not zeroed.
  std::pair<char*, size_t> Prepare() {
    if (off_ > 0) {
      std::memmove(data_.get(), data_.get() + off_, end_ - off_);
      end_ -= off_;
      off_ = 0;
    }
    if (!data_) {
      data_ = Blocks::Take();
      cap_ = kReadBytes;
    }
    if (cap_ - end_ < kReadBytes / 4) {
      size_t cap = std::max(cap_ * 2, end_ + kReadBytes);
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), data_.get(), end_);
      if (cap_ == kReadBytes) Blocks::Give(std::move(data_));
      data_ = std::move(bigger);
      cap_ = cap;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  void Commit(size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0, off_ = 0, end_ = 0;
};

// The Service's answer head made ready for the browser.
struct AnswerHead {
  int status = 0;
  httpmsg::Headers headers;
  bool has_length = false;
  std::optional<uint64_t> length;
  bool upgraded = false;
  std::string upgrade_to;
  std::string bodyless_length;  // the Service's Content-Length, for an answer without a body
};

// nullopt when the answer must not be passed on: two framings at once (how a second answer is
// smuggled in), or an upgrade nobody asked for.
std::optional<AnswerHead> TakeAnswerHead(bhttp::response_parser<bhttp::buffer_body>& parser, const http::Request& req,
                                         bool upgrade, std::string_view target_host, std::string_view public_origin) {
  auto& resp = parser.get();
  AnswerHead a;
  a.status = resp.result_int();
  bool chunked = false;
  for (const auto& f : resp) {
    std::string name(f.name_string());
    if (base::strings::EqualFoldASCII(name, "Content-Length")) a.has_length = true;
    if (base::strings::EqualFoldASCII(name, "Transfer-Encoding")) chunked = true;
    a.headers.Add(std::move(name), std::string(f.value()));
  }
  if (a.has_length && chunked) return std::nullopt;
  if (a.has_length && parser.content_length()) a.length = *parser.content_length();
  a.upgraded = a.status == 101;
  if (a.upgraded && (!upgrade || !HasToken(a.headers, "Connection", "upgrade") ||
                     !base::strings::EqualFoldASCII(a.headers.GetOr("Upgrade"), req.headers.GetOr("Upgrade")))) {
    return std::nullopt;
  }
  a.upgrade_to = a.headers.GetOr("Upgrade");
  a.bodyless_length = a.headers.GetOr("Content-Length", "0");
  RemoveHopByHop(a.headers);

  // Cookies of the application stay the application's.
  std::vector<std::string> set_cookies = a.headers.Values("Set-Cookie");
  a.headers.Del("Set-Cookie");
  for (auto& line : FilterSetCookies(set_cookies)) a.headers.Add("Set-Cookie", std::move(line));
  if (auto loc = a.headers.Get("Location")) {
    if (auto pub = PublicLocation(*loc, target_host, public_origin)) a.headers.Set("Location", *pub);
  }
  return a;
}

std::string UpgradeHead(const AnswerHead& a) {
  std::string h = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [name, value] : a.headers.fields()) AppendHeader(h, name, value);
  h += "Origin-Agent-Cluster: ?1\r\nConnection: Upgrade\r\n";
  AppendHeader(h, "Upgrade", a.upgrade_to);
  h += "\r\n";
  return h;
}

void WriteAnswerHead(http::ResponseWriter& w, const AnswerHead& a, const http::Request& req) {
  for (const auto& [name, value] : a.headers.fields()) w.headers().Add(name, value);
  w.headers().Set("Origin-Agent-Cluster", "?1");
  bool bodyless = req.method == "HEAD" || a.status == 204 || a.status == 304;
  if (a.length && !bodyless) w.headers().Set("Content-Length", std::to_string(*a.length));
  if (bodyless && a.has_length) w.headers().Set("Content-Length", a.bodyless_length);
  w.WriteHeader(a.status);
}

using AnswerParser = bhttp::response_parser<bhttp::buffer_body>;

// A parser for the Service's next answer. The body is passed on, never held, so it has no limit
// of its own: the limit is the largest length rather than none, since the parser takes an empty
// limit as smaller than any declared length and fails every answer whose head arrives before
// its body.
void NewAnswerParser(std::optional<AnswerParser>& parser, const http::Request& req) {
  parser.emplace();
  parser->header_limit(1 << 20);
  parser->body_limit(std::numeric_limits<uint64_t>::max());
  parser->eager(true);
  if (req.method == "HEAD") parser->skip(true);
}

// One request served on an I/O loop, without a thread of its own: the server's loop, or the loop
// a handler thread runs for it (Proxy::Impl::Serve). The upstream connection's reads and writes
// are the loop's, each step starts the next from its completion. Everything here runs on that
// loop. Two chains may be under way at once, the request body going up and the answer
// coming back (a Service may answer before it has read the whole body); the answer is passed
// on only while no piece of the body is being read from the browser, so the browser's connection
// has one reader or one writer at a time.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Proxy::Impl> impl, std::shared_ptr<http::AsyncExchange> ex)
      : ex_(std::move(ex)),
        impl_(std::move(impl)),
        w_(ex_->writer()),
        req_(ex_->request()),
        sock_(ex_->io()),
        timer_(ex_->io()) {}
  // Dropped with its loop's pending work (a server closing): the descriptor leaves the proxy's
  // list before the socket closes it, so Close never shuts down a number reused meanwhile.
  ~Exchange() {
    if (conn_) impl_->Forget(conn_);
  }

  void Start() {
    Guard([&] {
      std::string scheme = req_.tls ? "https" : "http";
      public_origin_ = scheme + "://" + req_.host;
      upgrade_ = HasToken(req_.headers, "Connection", "upgrade") && req_.headers.Has("Upgrade");
      length_ = ex_->body_length();
      head_ = RequestHead(req_, impl_->target_host, scheme, upgrade_, length_);
      ex_->OnClose([self = shared_from_this()] { self->Guard([&] { self->ClientGone(); }); });
      Attempt();
    });
  }

 private:
  template <class Fn>
  void Guard(Fn&& fn) noexcept {
    try {
      fn();
    } catch (const std::exception& e) {
      base::log::Printf("serviceproxy: {} {} failed: {}", req_.method, req_.path, e.what());
      Abandon();
    } catch (...) {
      Abandon();
    }
  }
  void Abandon() noexcept {
    try {
      if (w_.header_written()) {
        w_.Fail();
        req_.close_after = true;
        End(false);
      } else {
        BadGateway();
      }
    } catch (...) {
    }
  }

  // A completion of an earlier attempt, or after the end: nothing more to do.
  bool Stale(uint64_t gen) const { return ended_ || gen != gen_; }

  void Attempt() {
    reused_ = false;
    any_byte_ = false;
    auto c = impl_->Acquire(reused_);
    if (!c.ok()) return BadGateway();
    conn_ = *c;
    boost::system::error_code ec;
    sock_.assign(tcp::v4(), conn_->fd, ec);
    if (ec) return BadGateway();
    ArmTimer();
    if (!conn_->connecting) return SendHead();
    conn_->connecting = false;
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), gen = gen_](boost::system::error_code ec) {
      self->Guard([&] {
        if (self->Stale(gen)) return;
        int err = 0;
        socklen_t len = sizeof err;
        if (!ec && ::getsockopt(self->sock_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
        if (ec || err != 0) return self->AttemptFailed(false);
        self->SendHead();
      });
    });
  }

  void SendHead() {
    net::async_write(sock_, net::buffer(head_),
                     [self = shared_from_this(), gen = gen_](boost::system::error_code ec, size_t) {
                       self->Guard([&] {
                         if (self->Stale(gen)) return;
                         if (ec) return self->AttemptFailed(true);
                         // An upgrade is answered once the body is through: what follows the answer is the new
                         // protocol's.
                         if (!self->upgrade_) self->ReadAnswer();
                         self->PumpBody();
                       });
                     });
  }

  // The answer head must come within the time-out of the last thing sent; the time spent
  // waiting for the browser's body does not count.
  void ArmTimer() {
    timer_.expires_after(impl_->opts.response_header_timeout);
    timer_.async_wait([self = shared_from_this(), tgen = ++timer_gen_](boost::system::error_code ec) {
      self->Guard([&] {
        if (ec || tgen != self->timer_gen_ || self->ended_ || self->header_done_) return;
        self->timed_out_ = true;
        boost::system::error_code ignored;
        self->sock_.cancel(ignored);
      });
    });
  }
  void DisarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void ClientGone() {
    client_gone_ = true;
    DisarmTimer();
    boost::system::error_code ignored;
    if (sock_.is_open()) sock_.cancel(ignored);
  }

  // The request body, one piece at a time: each piece goes up before the next is read.
  void PumpBody() {
    if (ended_ || body_done_) return;
    if (header_done_) {
      body_cut_ = true;
      return;
    }
    reading_body_ = true;
    if (req_.body_pending) DisarmTimer();
    auto gen = gen_;
    auto on_piece = [self = shared_from_this(), gen](base::Result<std::string_view> piece) {
      self->Guard([&] { self->OnPiece(gen, piece); });
    };
    if (req_.body_pending) return ex_->ReadBody(std::move(on_piece));
    std::string_view whole = gave_body_ ? std::string_view() : std::string_view(req_.body);
    gave_body_ = true;
    on_piece(whole);
  }

  void OnPiece(uint64_t gen, const base::Result<std::string_view>& piece) {
    reading_body_ = false;
    if (ended_) {
      if (finish_waits_) ex_->Finish();
      return;
    }
    if (gen != gen_) return;
    if (!piece.ok()) {
      // The Service sees a cut body: its connection is closed, never completed.
      body_cut_ = true;
      if (answer_waits_) return OnAnswerHead();
      return BadGateway();
    }
    if (!piece->empty()) body_read_ = true;
    if (header_done_) {
      body_cut_ = true;
      if (answer_waits_) return OnAnswerHead();
      return;
    }
    bool last = piece->empty();
    std::string_view data = *piece;
    if (!length_) {
      frame_.clear();
      if (last) {
        frame_ = "0\r\n\r\n";
      } else {
        fmt::format_to(std::back_inserter(frame_), "{:x}\r\n", data.size());
        frame_.append(data);
        frame_.append("\r\n");
      }
      data = frame_;
    }
    if (data.empty()) return BodySent();
    ArmTimer();
    net::async_write(sock_, net::buffer(data.data(), data.size()),
                     [self = shared_from_this(), gen, last](boost::system::error_code ec, size_t) {
                       self->Guard([&] {
                         if (self->Stale(gen)) return;
                         if (ec) {
                           self->body_cut_ = true;
                           // Without an answer under way, nobody else will end this.
                           if (self->upgrade_) return self->AttemptFailed(false);
                           return;
                         }
                         if (last) return self->BodySent();
                         self->PumpBody();
                       });
                     });
  }

  void BodySent() {
    body_done_ = true;
    if (upgrade_) ReadAnswer();
  }

  // Reads more of the answer; `done(false)` at its end or on an error.
  template <class Fn>
  void Fill(Fn done) {
    if (client_gone_) {
      // Gone while nothing was read (a write to it was under way): nothing more is fetched.
      return net::post(sock_.get_executor(), [self = shared_from_this(), gen = gen_, done = std::move(done)]() mutable {
        self->Guard([&] {
          if (!self->Stale(gen)) done(false);
        });
      });
    }
    auto [at, room] = in_.Prepare();
    sock_.async_read_some(net::buffer(at, room), [self = shared_from_this(), gen = gen_, done = std::move(done)](
                                                     boost::system::error_code ec, size_t n) {
      self->Guard([&] {
        if (self->Stale(gen)) return;
        if (!ec) self->in_.Commit(n);
        done(!ec && n > 0);
      });
    });
  }
  std::string_view In() const { return in_.view(); }

  void NewParser() { NewAnswerParser(parser_, req_); }

  void ReadAnswer() {
    if (!parser_) NewParser();
    StepHeader();
  }

  void StepHeader() {
    for (;;) {
      if (In().empty() || need_more_) {
        return Fill([this](bool ok) {
          if (!ok) return AttemptFailed(!any_byte_);
          any_byte_ = true;
          need_more_ = false;
          StepHeader();
        });
      }
      boost::beast::error_code ec;
      auto v = In();
      in_.Consume(parser_->put(boost::asio::buffer(v.data(), v.size()), ec));
      need_more_ = ec == bhttp::error::need_more;
      if (need_more_) continue;
      // The body has no buffer yet: that waits until the header has been passed on.
      if (ec && ec != bhttp::error::need_buffer) return AttemptFailed(!any_byte_);
      if (!parser_->is_header_done()) continue;
      int status = parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: the real one follows on the same connection.
        NewParser();
        continue;
      }
      break;
    }
    header_done_ = true;
    DisarmTimer();
    if (!body_done_) body_cut_ = true;
    if (reading_body_) {
      answer_waits_ = true;
      return;
    }
    OnAnswerHead();
  }

  void AttemptFailed(bool retry_ok) {
    if (ended_) return;
    bool retry = retry_ok && reused_ && !any_byte_ && !body_read_ && !reading_body_ && attempt_ == 0 && !client_gone_ &&
                 !timed_out_;
    DropConn(false);
    if (retry) {
      ++attempt_;
      in_.Clear();
      parser_.reset();
      need_more_ = false;
      gave_body_ = false;
      return Attempt();
    }
    BadGateway();
  }

  void OnAnswerHead() {
    answer_waits_ = false;
    auto answer = TakeAnswerHead(*parser_, req_, upgrade_, impl_->target_host, public_origin_);
    if (!answer) return BadGateway();
    if (answer->upgraded) return Upgrade(*answer);
    WriteAnswerHead(w_, *answer, req_);
    StepBody();
  }

  void Upgrade(const AnswerHead& answer) {
    std::string h = UpgradeHead(answer);
    impl_->Forget(conn_);
    conn_->fd = -1;
    conn_.reset();
    ++gen_;
    ended_ = true;
    DisarmTimer();
    boost::system::error_code ec;
    int fd = sock_.release(ec);
    if (ec) {
      sock_.close(ec);
      w_.Fail();
      req_.close_after = true;
      return ex_->Finish();
    }
    auto holder = std::make_shared<std::shared_ptr<http::Tunnel>>();
    auto tunnel = ex_->JoinTunnel(std::move(h), fd, std::string(In()), impl_->TunnelEnd(holder));
    if (tunnel.ok()) impl_->KeepTunnel(holder, *tunnel);
  }

  // The answer's body, piece by piece as it comes: each piece reaches the browser before the
  // next read, so a slow browser slows the Service down instead of filling memory.
  void StepBody() {
    auto& resp = parser_->get();
    while (!parser_->is_done()) {
      if (In().empty() || need_more_) {
        return Fill([this](bool ok) {
          if (!ok) {
            // A body that runs to the end of the connection ends here; any other is cut.
            boost::beast::error_code ec;
            parser_->put_eof(ec);
            if (ec || !parser_->is_done()) return Broken();
            return Done();
          }
          need_more_ = false;
          StepBody();
        });
      }
      resp.body().data = out_.data();
      resp.body().size = out_.size();
      boost::beast::error_code ec;
      auto v = In();
      in_.Consume(parser_->put(boost::asio::buffer(v.data(), v.size()), ec));
      need_more_ = ec == bhttp::error::need_more;
      size_t got = out_.size() - resp.body().size;
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return Broken();
      if (got > 0) {
        if (w_.Write(std::string_view(out_.data(), got))) return Broken();
        // Whole answers that arrived at once go out in one piece at the end.
        if (!parser_->is_done()) {
          if (w_.Flush()) return Broken();
          return ex_->Drain([self = shared_from_this(), gen = gen_](base::Error err) {
            self->Guard([&] {
              if (self->Stale(gen)) return;
              if (err) return self->Broken();
              self->StepBody();
            });
          });
        }
      }
    }
    Done();
  }

  void Done() {
    conn_->pending.assign(In());
    End(parser_->keep_alive() && !body_cut_);
  }

  void Broken() {
    w_.Fail();
    req_.close_after = true;
    End(false);
  }

  void BadGateway() {
    if (ended_) return;
    req_.close_after = true;
    if (w_.header_written()) {
      w_.Fail();
    } else {
      http::WriteText(w_, 502, kNotResponding);
    }
    End(false);
  }

  // Hands the upstream descriptor back to the proxy: to the idle list, or closed.
  void DropConn(bool reusable) {
    ++gen_;
    if (!conn_) return;
    boost::system::error_code ec;
    if (sock_.is_open()) {
      sock_.release(ec);
      if (ec) {
        // Still the socket's: it goes with the socket, after it left the proxy's list.
        impl_->Forget(conn_);
        sock_.close(ec);
        conn_.reset();
        return;
      }
    }
    impl_->Release(conn_, reusable);
    conn_.reset();
  }

  void End(bool reusable) {
    if (ended_) return;
    DropConn(reusable);
    ended_ = true;
    DisarmTimer();
    // The browser's connection is read by that pending piece; the exchange ends after it.
    if (reading_body_) {
      finish_waits_ = true;
      return;
    }
    ex_->Finish();
  }

  // First: it goes last, after the socket and the timer of its loop.
  std::shared_ptr<http::AsyncExchange> ex_;
  std::shared_ptr<Proxy::Impl> impl_;
  http::ResponseWriter& w_;
  http::Request& req_;
  tcp::socket sock_;
  net::steady_timer timer_;

  std::string public_origin_, head_, frame_;
  bool upgrade_ = false;
  std::optional<uint64_t> length_;
  std::shared_ptr<Conn> conn_;
  bool reused_ = false, any_byte_ = false;
  int attempt_ = 0;
  // Bumped whenever the upstream connection is let go: completions of earlier ones are stale.
  uint64_t gen_ = 0;
  uint64_t timer_gen_ = 0;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  Input in_;
  bool need_more_ = false;
  Block out_;
  // The body was taken from the browser (it cannot be sent again); it went up whole; the Service
  // answered before it had all of it (the connection cannot carry another request).
  bool body_read_ = false, body_done_ = false, body_cut_ = false, gave_body_ = false;
  bool reading_body_ = false;  // a piece is being read from the browser
  bool answer_waits_ = false;  // the answer head came while a piece was being read
  bool finish_waits_ = false;  // the exchange ended while a piece was being read
  bool header_done_ = false, ended_ = false, client_gone_ = false, timed_out_ = false;
};

}  // namespace

void StartExchange(std::shared_ptr<Proxy::Impl> impl, std::shared_ptr<http::AsyncExchange> ex) {
  std::make_shared<Exchange>(std::move(impl), std::move(ex))->Start();
}

}  // namespace platform::serviceproxy
