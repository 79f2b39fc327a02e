// The port rules: the registry-wide reservation, the conflict of a registration, browser and
// static-site port allocation, the bind test and the health probe's HTTP client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/process/pipe.h"
#include "domain/services/internal.h"

namespace domain::services {

namespace {

constexpr int64_t kBrowserPortBase = 20000;
// Together with the base this gives browser ports from 20000 to 59999.
constexpr int64_t kBrowserPortCount = 40000;

// The cast keeps only 16 bits, so callers must pass 0 to 65535. Port 0 asks the kernel to choose
// one.
sockaddr_in Loopback(int64_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket bound to 127.0.0.1:port with address reuse on, as a server binds it.
base::Result<base::process::UniqueFd> Bound(int64_t port, const std::string& where) {
  base::process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Wrap(base::Errno("socket", errno), where);
  // Without address reuse, connections of a server that has just ended could keep its port looking
  // taken for a while.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return base::Wrap(base::Errno("bind", errno), where);
  }
  return fd;
}

// A listener on 127.0.0.1:port, as a server would open it.
base::Result<base::process::UniqueFd> Listen(int64_t port) {
  std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  base::process::UniqueFd fd = TRY(Bound(port, where));
  // Binding alone would not prove the port free: on Linux two sockets with address reuse may both
  // be bound to one port as long as neither listens.
  if (::listen(fd.get(), 1) != 0) return base::Wrap(base::Errno("listen", errno), where);
  return fd;
}

// Gives up ownership before closing, so the destructor cannot close the same number again. EINTR
// counts as closed because Linux has already freed the descriptor by then, and a second close
// could hit one that another thread has just opened.
base::Error CloseSocket(base::process::UniqueFd& fd) {
  int raw = fd.release();
  if (::close(raw) != 0 && errno != EINTR) return base::Errno("close", errno);
  return {};
}

}  // namespace

// The same text gives the same number in every run, which BrowserPort needs to find a Service's
// port again. Reading bytes as unsigned keeps those above 0x7f the same on all platforms, and the
// multiplication is meant to wrap at 32 bits.
uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

base::Error ReservedPortError(int64_t port) {
  return base::Errorf(
      "port {} is reserved by a registered Service, including while stopped; choose a different port and configure "
      "the command to use it",
      port);
}

// Opens a listener and closes it again. No error means that the port was free at that moment;
// nothing holds it afterwards.
base::Error AvailablePort(int64_t port) {
  base::Result<base::process::UniqueFd> fd = Listen(port);
  if (!fd.ok()) {
    return base::Error::WithCause(
        fmt::format("port {} is already in use or unavailable: {}", port, fd.error().Message()), fd.error());
  }
  return CloseSocket(*fd);
}

// Returns a bare number whose socket is already closed. A caller that needs the port kept until
// its server starts takes a PortHold instead.
base::Result<int64_t> ReservePort() {
  PortHold hold = TRY(HoldPort());
  TRY(CloseSocket(hold.fd));
  return hold.port;
}

// Binds port 0 and reads back what the kernel chose. The socket never listens, so on Linux a
// server that sets address reuse can still bind the port while the hold is open.
base::Result<PortHold> HoldPort() {
  base::process::UniqueFd fd = TRY(Bound(0, "hold tcp 127.0.0.1:0"));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return base::Errno("getsockname", errno);
  return PortHold{static_cast<int64_t>(ntohs(a.sin_port)), std::move(fd)};
}

// Looks through the Services of all Profiles, stopped ones included. `except` leaves out one id,
// so that a Service does not conflict with itself. The caller holds mu_.
bool Owner::Reserved(int64_t port, const std::string* except) const {
  // 0 means "no port"; without this line two Services without a fixed port would block each other.
  if (port == 0) return false;
  for (const auto& [id, e] : entries_) {
    if (except != nullptr && id == *except) continue;
    if (e->reg.browser_port == port || e->reg.definition.port == port) return true;
    // The port in actual use may appear nowhere in the registration: a static Service has
    // definition port 0 and runs on an allocated one. It counts only while the Entry is occupied.
    if (e->Occupied() && e->target_port == port) return true;
  }
  return false;
}

base::Error Owner::RegistrationPortConflict(const Entry& e) const {
  int64_t upstream = e.reg.definition.port;
  // Reserved skips the Service's own Entry, so a registration with 25000 as both its port and its
  // browser port has to be caught by the direct comparison.
  if (upstream != 0 && (upstream == e.reg.browser_port || Reserved(upstream, &e.reg.id))) {
    return ReservedPortError(upstream);
  }
  if (e.reg.browser_port != 0 && Reserved(e.reg.browser_port, &e.reg.id)) return ReservedPortError(e.reg.browser_port);
  return {};
}

// Starts at a place derived from the id and walks upward, so a Service tends to get the same port
// again. A start of 3456 tries 23456, then 23457; a start of 39999 tries 59999 and wraps to 20000.
// `excluded` is the Service's own upstream port, whose Entry may not be in entries_ yet.
base::Result<int64_t> Owner::BrowserPort(const std::string& id, int64_t excluded) const {
  int64_t start = static_cast<int64_t>(Fnv1a(id) % kBrowserPortCount);
  for (int64_t i = 0; i < kBrowserPortCount; ++i) {
    int64_t candidate = kBrowserPortBase + (start + i) % kBrowserPortCount;
    if (candidate == excluded || Reserved(candidate, nullptr)) continue;
    // An error here means that something else has the port, so the walk goes on.
    if (AvailablePort(candidate)) continue;
    return candidate;
  }
  return base::Error::New("no available browser port for this Service");
}

base::Result<PortHold> Owner::StaticPort() const {
  for (int i = 0; i < 100; ++i) {
    PortHold hold = TRY(HoldPort());
    // The kernel sees only ports that are bound now, so it may offer one that belongs to a stopped
    // Service. Such a hold is dropped and another is drawn.
    if (!Reserved(hold.port, nullptr)) return hold;
  }
  return base::Error::New("could not allocate an unreserved internal port for the static Service");
}

// --- the health probe ---

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(3);
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// Bounds how long a cancelled context can go unnoticed during a wait.
constexpr auto kSlice = std::chrono::milliseconds(50);

// Waits for `events` on fd until `deadline`, watching the context between short slices.
base::Error Await(const base::Context& ctx, int fd, short events, std::chrono::steady_clock::time_point deadline,
                  std::string_view timeout_text) {
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return base::Error::New(std::string(timeout_text));
    auto slice = std::min<std::chrono::steady_clock::duration>(left, kSlice);
    pollfd p{fd, events, 0};
    // Rounded up, because a remaining 0.4 ms cut down to 0 would make poll return at once and the
    // loop spin.
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) return base::Errno("poll", errno);
    // Errors and hang-ups also wake poll, so the caller learns the real outcome from its next
    // socket call.
    if (n > 0) return {};
  }
}

}  // namespace

// Sends a plain GET and reads only as far as the status line. Any three-digit status is an answer,
// 503 included; an error means that there was no connection, no timely reply or no valid status
// line.
base::Result<ProbeAnswer> Probe(const base::Context& ctx, int64_t port, const std::string& path) {
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  auto fail = [&](const std::string& what) { return base::Errorf("Get {}: {}", base::Quote(url), what); };
  std::string dial = fmt::format("dial tcp 127.0.0.1:{}", port);
  base::process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(fmt::format("{}: socket: {}", dial, base::ErrnoText(errno)));
  sockaddr_in a = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; other errors are
    // final.
    if (errno != EINPROGRESS) return fail(fmt::format("{}: connect: {}", dial, base::ErrnoText(errno)));
    if (base::Error err =
            Await(ctx, fd.get(), POLLOUT, std::chrono::steady_clock::now() + kConnectLimit, "i/o timeout")) {
      return fail(fmt::format("{}: {}", dial, err.Message()));
    }
    // Becoming writable only says that the attempt has ended. SO_ERROR says whether it succeeded.
    int so = 0;
    socklen_t len = sizeof so;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so, &len);
    if (so != 0) return fail(fmt::format("{}: connect: {}", dial, base::ErrnoText(so)));
  }
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Tarnwick health check\r\nConnection: close\r\n\r\n", path,
      port);
  // One deadline covers both sending and reading, so a server that trickles out bytes cannot
  // stretch the probe.
  auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  size_t sent = 0;
  while (sent < request.size()) {
    if (base::Error err = Await(ctx, fd.get(), POLLOUT, deadline, "timeout awaiting response headers")) {
      return fail(err.Message());
    }
    // MSG_NOSIGNAL turns a connection closed by the server into an error; otherwise SIGPIPE could
    // end the whole process.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(fmt::format("write: {}", base::ErrnoText(errno)));
    }
    sent += static_cast<size_t>(n);
  }
  std::string head;
  while (head.find("\r\n") == std::string::npos) {
    if (base::Error err = Await(ctx, fd.get(), POLLIN, deadline, "timeout awaiting response headers")) {
      return fail(err.Message());
    }
    char buf[1024];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(fmt::format("read: {}", base::ErrnoText(errno)));
    }
    if (n == 0) return fail("EOF");
    head.append(buf, static_cast<size_t>(n));
    // Stops a server that keeps sending without ending its first line from growing the buffer
    // without limit.
    if (head.size() > 8192) return fail("malformed HTTP response");
  }
  std::string line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 503 Service Unavailable"
  size_t sp = line.find(' ');
  // Asks for three characters after the space, which the loop below reads unchecked. "HTTP/1.1
  // 503" has its space at 8 and length 12, just enough.
  if (!line.starts_with("HTTP/") || sp == std::string::npos || line.size() < sp + 4) {
    return fail(fmt::format("malformed HTTP response {}", base::Quote(line)));
  }
  std::string status = line.substr(sp + 1);
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = status[static_cast<size_t>(i)];
    if (c < '0' || c > '9') return fail(fmt::format("malformed HTTP status code {}", base::Quote(status)));
    // "503" builds up as 5, 50, 503.
    code = code * 10 + (c - '0');
  }
  if (base::Error err = CloseSocket(fd)) return err;
  // The text keeps the reason phrase, for example "503 Service Unavailable".
  return ProbeAnswer{code, status};
}

}  // namespace domain::services
