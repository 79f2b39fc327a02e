#include "platform/httpmsg/message.h"

namespace platform::httpmsg {

namespace {
// What the kept slots may hold: an ordinary request's fields, so a connection that once saw
// many or large fields does not keep them.
constexpr size_t kKeptFields = 32;
constexpr size_t kKeptBytes = 512;
}  // namespace

void Headers::Add(std::string_view name, std::string_view value) {
  if (n_ == slots_.size()) {
    slots_.emplace_back(name, value);
  } else {
    slots_[n_].first.assign(name);
    slots_[n_].second.assign(value);
  }
  ++n_;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Clear() {
  n_ = 0;
  if (slots_.size() > kKeptFields) slots_.resize(kKeptFields);
  for (HeaderField& f : slots_) {
    if (f.first.capacity() > kKeptBytes) std::string().swap(f.first);
    if (f.second.capacity() > kKeptBytes) std::string().swap(f.second);
  }
}

void Headers::DelEach(std::initializer_list<std::string_view> names) {
  // Kept in order; a removed field's slot moves past the fields.
  size_t out = 0;
  for (size_t i = 0; i < n_; ++i) {
    bool drop = false;
    for (std::string_view n : names) drop = drop || HeaderNameEqual(slots_[i].first, n);
    if (drop) continue;
    if (out != i) std::swap(slots_[out], slots_[i]);
    ++out;
  }
  n_ = out;
}

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& f : fields()) {
    if (HeaderNameEqual(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  if (auto v = Find(name)) return std::string(*v);
  return std::nullopt;
}

std::string Headers::GetOr(std::string_view name, std::string_view fallback) const {
  return std::string(Find(name).value_or(fallback));
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields()) {
    if (HeaderNameEqual(f.first, name)) out.push_back(f.second);
  }
  return out;
}

size_t Headers::Count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : fields()) n += HeaderNameEqual(f.first, name) ? 1 : 0;
  return n;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace platform::httpmsg
