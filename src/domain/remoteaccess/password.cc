// Password text rules, the Argon2id derivation and the small encodings of the state file.

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <utf8proc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "domain/remoteaccess/internal.h"
#include "domain/remoteaccess/remoteaccess.h"

namespace domain::remoteaccess::internal {
namespace {

constexpr int kMinCodePoints = 15;
constexpr int kMaxCodePoints = 128;
constexpr uint32_t kPasses = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kLanes = 4;

std::atomic<int> password_work{0};
constexpr int kPasswordSlots = 2;

// NFC of one valid UTF-8 run; its code points are added to `count`.
void AppendNFC(std::string& out, std::string_view run, int& count) {
  if (run.empty()) return;
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()), static_cast<utf8proc_ssize_t>(run.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::string_view normal = run;
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(mapped, &std::free);
  if (n >= 0) normal = std::string_view(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(normal.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(normal.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t w = utf8proc_iterate(p, left, &cp);
    if (w <= 0) w = 1;
    p += w;
    left -= w;
    ++count;
  }
  out.append(normal);
}

}  // namespace

base::Result<std::string> NormalizePassword(std::string_view password) {
  std::string out;
  out.reserve(password.size());
  int count = 0;
  size_t run_start = 0;
  size_t i = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(password.data());
  while (i < password.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t w = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(password.size() - i), &cp);
    if (w > 0) {
      i += static_cast<size_t>(w);
      continue;
    }
    // An invalid byte ends the valid run before it and is kept as it is.
    AppendNFC(out, password.substr(run_start, i - run_start), count);
    out.push_back(password[i]);
    ++count;
    ++i;
    run_start = i;
  }
  AppendNFC(out, password.substr(run_start), count);
  if (count < kMinCodePoints) return base::Error(kErrPasswordTooShort);
  if (count > kMaxCodePoints) return base::Error(kErrPasswordTooLong);
  return out;
}

base::Result<std::string> DeriveV1(std::string_view password, std::string_view salt) {
  std::string key(kKeyBytes, '\0');
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return base::Errorf("remoteaccess: derive password key: {}", argon2_error_message(rc));
  return key;
}

bool AcquirePasswordWork() {
  int now = password_work.load();
  while (now < kPasswordSlots) {
    if (password_work.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

void ReleasePasswordWork() { password_work.fetch_sub(1); }

std::string Base64URL(std::string_view bytes) { return base::Base64URLEncode(bytes); }

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  auto raw = base::Base64URLDecode(text);
  if (!raw.ok()) return std::nullopt;
  return std::move(*raw);
}

std::string FormatTime(base::SystemTime t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  int64_t frac = tod.subseconds().count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

std::optional<base::SystemTime> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t k = pos; k < pos + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[pos] - '0'), ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  auto t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se) + nanoseconds(frac) - offset;
  return time_point_cast<base::SystemTime::duration>(t);
}

std::string Sha256(std::string_view bytes) {
  // Looked up once: SHA256() looks the implementation up in the provider on every call (a lock
  // and a search), which costs more than hashing the cookie of a request. Kept for the process.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  // One context per thread, reused: making and freeing one per digest cost a quarter of it.
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(c); }
  };
  thread_local Ctx ctx;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ctx.c == nullptr || EVP_DigestInit_ex2(ctx.c, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.c, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.c, digest, &len) != 1) {
    len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr);
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  for (; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

// A browser sends its cookie with every request, and an I/O thread serves a few browsers at a
// time: decoding and hashing the same token again cost most of a signed-in request's login.
class TokenDigests {
 public:
  static constexpr size_t kEntries = 4;
  // Longer tokens are never a session's (43 characters), and are not remembered.
  static constexpr size_t kMaxToken = 64;

  ~TokenDigests() { OPENSSL_cleanse(entries_.data(), sizeof(entries_)); }

  // The entry that matched last is tried first (a thread mostly serves one browser at a
  // time). Each comparison takes the same time wherever the texts differ, so the time tells no
  // more than which entry, if any, holds the token.
  bool Find(std::string_view token, std::array<char, kTokenDigestChars>& out) {
    for (size_t k = 0; k < kEntries; ++k) {
      size_t i = (last_ + k) % kEntries;
      const Entry& e = entries_[i];
      if (e.size == 0 || !ConstantTimeEqual(std::string_view(e.token.data(), e.size), token)) continue;
      out = e.digest;
      last_ = i;
      return true;
    }
    return false;
  }
  void Remember(std::string_view token, const std::array<char, kTokenDigestChars>& digest) {
    if (token.empty() || token.size() > kMaxToken) return;
    last_ = next_;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    OPENSSL_cleanse(e.token.data(), e.token.size());
    std::memcpy(e.token.data(), token.data(), token.size());
    e.size = token.size();
    e.digest = digest;
  }

 private:
  struct Entry {
    size_t size = 0;
    std::array<char, kMaxToken> token{};
    std::array<char, kTokenDigestChars> digest{};
  };
  std::array<Entry, kEntries> entries_{};
  size_t next_ = 0;  // the one replaced next
  size_t last_ = 0;  // the one that matched last
};

}  // namespace

bool TokenDigest(std::string_view token, std::array<char, kTokenDigestChars>& out) {
  thread_local TokenDigests cache;
  if (cache.Find(token, out)) return true;
  auto raw = DecodeBase64URL(token);
  if (!raw || raw->size() != 32) return false;
  std::string text = Base64URL(Sha256(*raw));
  OPENSSL_cleanse(raw->data(), raw->size());
  if (text.size() != kTokenDigestChars) return false;
  std::memcpy(out.data(), text.data(), out.size());
  cache.Remember(token, out);
  return true;
}

}  // namespace domain::remoteaccess::internal
