/*
 * Verifies and makes Ed25519 signatures with a chosen prefix in front of the hashed data, using
 * affine point arithmetic on OpenSSL big numbers. Each public call that does curve work builds its
 * own Curve, which holds the constants and the scratch context, and must see ok() succeed before
 * using it. Verification recomputes R from the signature's s and compares encodings; signing
 * expands the seed into a scalar and a nonce prefix and builds R and s from them. Failures come
 * back as false, null, nullopt or an empty string.
 */
#include "platform/webapp/updater/ed25519.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>

namespace platform::webapp::updater::ed25519 {
namespace {

// Lets BN own its number, so the many early returns below release everything.
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

BN New() { return BN(BN_new()); }
BN Dup(const BIGNUM* b) { return BN(BN_dup(b)); }
// Starting from a null pointer makes BN_hex2bn allocate the number. If that fails the result is
// null, which Curve::ok() picks up for the constants.
BN FromHex(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return BN(b);
}
BN FromLE(std::string_view bytes) {
  return BN(BN_lebin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}
// Pads with zeros at the high end to exactly 32 bytes. Callers pass values reduced modulo p or l,
// which fit.
std::string ToLE32(const BIGNUM* b) {
  std::string out(32, '\0');
  BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// The field, the curve constant d, sqrt(-1), the group order and the base point, and the
// operations on affine points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2. The
// addition law is complete on this curve, so one formula serves doubling and the neutral
// point alike.
struct Curve {
  // Scratch space shared by all operations, so one Curve must not be used from two threads at
  // once.
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  BN p = FromHex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  BN d = FromHex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
  BN sqrt_m1 = FromHex("2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0");
  BN l = FromHex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  BN bx = FromHex("216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a");
  BN by = FromHex("6666666666666666666666666666666666666666666666666666666666666658");

  bool ok() const { return ctx && p && d && sqrt_m1 && l && bx && by; }

  struct Point {
    BN x, y;
  };

  // Like Add and Sub, returns a value in [0, p). Encode and the comparisons in Decode depend on
  // this, as they look at parity and exact equality.
  BN Mul(const BIGNUM* a, const BIGNUM* b) {
    BN r = New();
    BN_mod_mul(r.get(), a, b, p.get(), ctx.get());
    return r;
  }
  BN Add(const BIGNUM* a, const BIGNUM* b) {
    BN r = New();
    BN_mod_add(r.get(), a, b, p.get(), ctx.get());
    return r;
  }
  BN Sub(const BIGNUM* a, const BIGNUM* b) {
    BN r = New();
    BN_mod_sub(r.get(), a, b, p.get(), ctx.get());
    return r;
  }
  // Null when there is no inverse, which for the prime p means that the input is zero modulo p.
  BN Inv(const BIGNUM* a) {
    BN r = New();
    if (BN_mod_inverse(r.get(), a, p.get(), ctx.get()) == nullptr) return nullptr;
    return r;
  }

  // Computes x = (x1y2 + y1x2) / (1 + dxy) and y = (y1y2 + x1x2) / (1 - dxy), where dxy =
  // d·x1x2·y1y2. Adding the neutral point (0, 1) makes dxy zero and both divisors 1, so the other
  // point comes back unchanged.
  std::optional<Point> PointAdd(const Point& a, const Point& b) {
    BN x1y2 = Mul(a.x.get(), b.y.get());
    BN y1x2 = Mul(a.y.get(), b.x.get());
    BN x1x2 = Mul(a.x.get(), b.x.get());
    BN y1y2 = Mul(a.y.get(), b.y.get());
    BN dxy = Mul(d.get(), Mul(x1x2.get(), y1y2.get()).get());
    BN one = New();
    BN_one(one.get());
    BN inv_x = Inv(Add(one.get(), dxy.get()).get());
    BN inv_y = Inv(Sub(one.get(), dxy.get()).get());
    if (!inv_x || !inv_y) return std::nullopt;
    Point r;
    r.x = Mul(Add(x1y2.get(), y1x2.get()).get(), inv_x.get());
    r.y = Mul(Add(y1y2.get(), x1x2.get()).get(), inv_y.get());
    return r;
  }

  Point Neutral() {
    Point n{New(), New()};
    BN_zero(n.x.get());
    BN_one(n.y.get());
    return n;
  }

  // Double-and-add from the lowest bit: at step i, base holds 2^i times the point. For k = 5,
  // binary 101, acc collects the point itself at bit 0 and four times it at bit 2. With k = 0 the
  // loop does not run and the neutral point is returned.
  std::optional<Point> ScalarMult(const BIGNUM* k, const Point& pt) {
    Point acc = Neutral();
    Point base{Dup(pt.x.get()), Dup(pt.y.get())};
    int bits = BN_num_bits(k);
    for (int i = 0; i < bits; ++i) {
      if (BN_is_bit_set(k, i)) {
        auto sum = PointAdd(acc, base);
        if (!sum) return std::nullopt;
        acc = std::move(*sum);
      }
      auto twice = PointAdd(base, base);
      if (!twice) return std::nullopt;
      base = std::move(*twice);
    }
    return acc;
  }

  // p is below 2^255, so the top bit of the last byte is free and carries the parity of x, enough
  // to tell x from p - x.
  std::string Encode(const Point& pt) {
    std::string out = ToLE32(pt.y.get());
    if (BN_is_odd(pt.x.get())) out[31] = static_cast<char>(static_cast<unsigned char>(out[31]) | 0x80);
    return out;
  }

  std::optional<Point> Decode(std::string_view bytes) {
    if (bytes.size() != 32) return std::nullopt;
    std::string le(bytes);
    bool sign = (static_cast<unsigned char>(le[31]) & 0x80) != 0;
    le[31] = static_cast<char>(static_cast<unsigned char>(le[31]) & 0x7f);
    BN y = FromLE(le);
    // Values from p upwards would be second spellings of a smaller y, so they are refused.
    if (!y || BN_cmp(y.get(), p.get()) >= 0) return std::nullopt;
    BN one = New();
    BN_one(one.get());
    BN yy = Mul(y.get(), y.get());
    // The curve equation solved for x gives x^2 = (y^2 - 1) / (d y^2 + 1); this is the inverse of
    // the divisor.
    BN den = Inv(Add(Mul(d.get(), yy.get()).get(), one.get()).get());
    if (!den) return std::nullopt;
    BN x2 = Mul(Sub(yy.get(), one.get()).get(), den.get());
    // Zero is its own negative and is even, so a set sign bit matches no point.
    if (BN_is_zero(x2.get())) {
      if (sign) return std::nullopt;
      BN zero = New();
      BN_zero(zero.get());
      return Point{std::move(zero), std::move(y)};
    }
    // x = x2^((p+3)/8), corrected by sqrt(-1) when its square is -x2.
    BN e = Dup(p.get());
    // p leaves remainder 5 when divided by 8, so p + 3 is a multiple of 8 and the shift by 3 loses
    // nothing.
    BN_add_word(e.get(), 3);
    BN_rshift(e.get(), e.get(), 3);
    BN x = New();
    BN_mod_exp(x.get(), x2.get(), e.get(), p.get(), ctx.get());
    if (BN_cmp(Mul(x.get(), x.get()).get(), x2.get()) != 0) x = Mul(x.get(), sqrt_m1.get());
    // If the corrected root fails too, x2 is not a square and no curve point has this y.
    if (BN_cmp(Mul(x.get(), x.get()).get(), x2.get()) != 0) return std::nullopt;
    // The roots are x and p - x. As p is odd and x is not zero, exactly one of them has the wanted
    // parity.
    if ((BN_is_odd(x.get()) != 0) != sign) x = Sub(p.get(), x.get());
    return Point{std::move(x), std::move(y)};
  }

  // Reads the 64-byte digest as a little-endian number and reduces it modulo the group order. Null
  // if hashing fails.
  BN HashModL(std::string_view data) {
    unsigned char h[64];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), h, &n, EVP_sha512(), nullptr) != 1) return nullptr;
    BN k = BN(BN_lebin2bn(h, 64, nullptr));
    BN r = New();
    BN_nnmod(r.get(), k.get(), l.get(), ctx.get());
    return r;
  }

  Point Base() { return Point{Dup(bx.get()), Dup(by.get())}; }
};

// Returns an empty string on failure; Expand detects that by the length.
std::string Sha512(std::string_view data) {
  unsigned char h[64];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), h, &n, EVP_sha512(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(h), 64);
}

}  // namespace

std::string PrehashPrefix() {
  // The two bytes are appended as single characters because a zero byte inside a literal would end
  // it. The result is 34 bytes long.
  std::string prefix = "SigEd25519 no Ed25519 collisions";
  prefix += '\x01';  // pre-hashed
  prefix += '\x00';  // empty context
  return prefix;
}

bool VerifyWithPrefix(std::string_view prefix, std::string_view public_key, std::string_view message,
                      std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Curve c;
  if (!c.ok()) return false;
  std::optional<Curve::Point> a = c.Decode(public_key);
  if (!a) return false;
  std::string_view r_bytes = signature.substr(0, 32);
  BN s = FromLE(signature.substr(32));
  // Without this bound, s + l would verify as well, giving one message a second valid signature.
  if (!s || BN_cmp(s.get(), c.l.get()) >= 0) return false;
  std::string hashed(prefix);
  // The bytes of R and the key are hashed as received, in the same order that SignWithPrefix uses.
  hashed.append(r_bytes);
  hashed.append(public_key);
  hashed.append(message);
  BN k = c.HashModL(hashed);
  if (!k) return false;
  // [s]B - [k]A must encode to R.
  std::optional<Curve::Point> sb = c.ScalarMult(s.get(), c.Base());
  std::optional<Curve::Point> ka = c.ScalarMult(k.get(), *a);
  if (!sb || !ka) return false;
  // The negative of (x, y) is (-x, y), so the subtraction becomes an ordinary PointAdd.
  ka->x = c.Sub(c.p.get(), ka->x.get());
  BN_nnmod(ka->x.get(), ka->x.get(), c.p.get(), c.ctx.get());
  std::optional<Curve::Point> r = c.PointAdd(*sb, *ka);
  if (!r) return false;
  std::string encoded = c.Encode(*r);
  // R is compared as bytes and never decoded, so an unusual encoding of the right point does not
  // match.
  return CRYPTO_memcmp(encoded.data(), r_bytes.data(), 32) == 0;
}

namespace {

// The secret scalar (clamped) and the nonce prefix of a seed.
bool Expand(Curve& c, std::string_view seed, BN& scalar, std::string& nonce_prefix) {
  if (seed.size() != 32) return false;
  std::string h = Sha512(seed);
  if (h.size() != 64) return false;
  std::string a = h.substr(0, 32);
  // Clears the low three bits, making the scalar a multiple of 8. The next step clears bit 255 and
  // sets bit 254: a last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  a[0] = static_cast<char>(static_cast<unsigned char>(a[0]) & 248);
  a[31] = static_cast<char>((static_cast<unsigned char>(a[31]) & 127) | 64);
  scalar = FromLE(a);
  nonce_prefix = h.substr(32);
  // Checking the curve here covers both callers, which do no arithmetic before Expand returns.
  return scalar != nullptr && c.ok();
}

}  // namespace

std::string PublicKeyOf(std::string_view seed) {
  Curve c;
  BN a;
  std::string prefix;
  if (!Expand(c, seed, a, prefix)) return "";
  auto pub = c.ScalarMult(a.get(), c.Base());
  return pub ? c.Encode(*pub) : "";
}

std::string SignWithPrefix(std::string_view prefix, std::string_view seed, std::string_view message) {
  Curve c;
  BN a;
  std::string nonce_prefix;
  if (!Expand(c, seed, a, nonce_prefix)) return "";
  auto pub = c.ScalarMult(a.get(), c.Base());
  if (!pub) return "";
  std::string public_key = c.Encode(*pub);
  // The nonce comes from the seed's second half and the message, not from a random source, so
  // equal inputs give equal signatures.
  BN r = c.HashModL(std::string(prefix) + nonce_prefix + std::string(message));
  auto rp = c.ScalarMult(r.get(), c.Base());
  if (!rp) return "";
  std::string r_bytes = c.Encode(*rp);
  BN k = c.HashModL(std::string(prefix) + r_bytes + public_key + std::string(message));
  // s = r + k * a mod l
  BN s = New();
  // Scalars are reduced modulo l, the order of the base point, and not modulo the field prime p.
  BN_mod_mul(s.get(), k.get(), a.get(), c.l.get(), c.ctx.get());
  BN_mod_add(s.get(), s.get(), r.get(), c.l.get(), c.ctx.get());
  return r_bytes + ToLE32(s.get());
}

}  // namespace platform::webapp::updater::ed25519
