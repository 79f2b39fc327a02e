#pragma once
// The request parser of the server (private to this folder): Beast's HTTP/1.1 message grammar,
// with the fields, target and body going straight into the connection's reused `Request`, and the
// checks that keep one request from being read as another or from breaking the connection: field
// sizes, a single Host, origin-form or matching absolute-form targets, Transfer-Encoding that ends
// in chunked, and a body budget shared by every connection of the server.

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::http::internal {

// Bytes that request bodies hold at once, over all connections of one server.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}
  bool Take(uint64_t n) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// The answer a request gets without reaching a handler.
struct Refusal {
  int status = 0;  // 0: none
  std::string_view text;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // Longest field name or value. Longer ones are refused with 431 rather than stored.
  static constexpr size_t kMaxFieldBytes = 65533;

  // Fills `req` (whose fields must be empty) and `target`; body bytes are counted in `budget`
  // and added to `held`.
  RequestParser(Request& req, std::string& target, BodyBudget& budget, std::atomic<uint64_t>& held, uint32_t max_header,
                uint64_t max_body);

  // Parses what it can of `data`; returns the bytes used. Never throws: a failure is `ec`, and
  // when the request must be answered without a handler, refusal() says how.
  size_t Feed(std::string_view data, error_code& ec);
  const Refusal& refusal() const { return refusal_; }
  int version() const { return version_; }
  bool expects_continue() const { return expect_continue_; }
  // Body bytes go to `*out` instead of the request's body while it is set (a body read piece by
  // piece); null again: to the request.
  void StreamTo(std::string* out) { stream_to_ = out; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  void Refuse(int status, std::string_view text, error_code& ec);
  size_t TakeBody(string_view body, error_code& ec);
  bool CheckTarget();
  bool CheckTransferEncoding(error_code& ec);

  Request& req_;
  std::string& target_;
  BodyBudget& budget_;
  std::atomic<uint64_t>& held_;
  int version_ = 11;
  int hosts_ = 0;
  bool expect_continue_ = false;
  bool has_te_ = false;
  // Every transfer coding named, in order, lowercased; "chunked" is the only one understood.
  std::string te_last_;
  bool te_other_ = false;
  int te_chunked_ = 0;
  boost::optional<std::uint64_t> length_;
  Refusal refusal_;
  std::string* stream_to_ = nullptr;
};

}  // namespace platform::http::internal
