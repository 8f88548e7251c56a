// Ed25519 through OpenSSL's EVP interface; the key's point through its BIGNUM arithmetic, as
// OpenSSL has no interface to Edwards points.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>

#include "core/ed25519.h"
#include "core/ed25519_point.h"

namespace mirvel {

namespace {

// These deleters tie each OpenSSL object to a unique_ptr, so early returns on failure leak
// nothing.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// Null when memory runs out, so callers test each number before using it.
Bn bn() { return Bn(BN_new()); }

Bn bn_dec(const char* decimal) {
  // Given a null pointer, BN_dec2bn allocates the number itself, and the returned Bn takes
  // ownership.
  BIGNUM* b = nullptr;
  if (BN_dec2bn(&b, decimal) == 0) return nullptr;
  return Bn(b);
}

// The curve -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19, its points in projective
// coordinates (X : Y : Z) with x = X/Z and y = Y/Z.
class Curve {
public:
  struct Point {
    Bn x, y, z;
  };

  Curve()
      : ctx_(BN_CTX_new()),
        p_(bn_dec("57896044618658097711785492504343953926634992332820282019728792003956564819949")),
        d_(bn_dec("37095705934669439343138083508754565189542113879843219016388785533085940283555")),
        order_(bn_dec("7237005577332262213973186563042994240857116359379907606001950938285454250989")) {}

  // A constant that could not be allocated or parsed is null, so this has to be true before any
  // arithmetic.
  bool ready() const { return ctx_ && p_ && d_ && order_; }
  const BIGNUM* order() const { return order_.get(); }

  // The point of a key whose y is below p, or none when x^2 = (y^2 - 1) / (d y^2 + 1) has no
  // root.
  std::optional<Point> decode(std::string_view key) {
    // The key must hold 32 bytes. The top bit of the last one is the sign of x, and the other 255
    // bits are y, little-endian.
    std::string y_bytes(key);
    const bool sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] = static_cast<char>(y_bytes[31] & 0x7F);
    Point pt{bn(), bn(), bn()};
    Bn yy = bn(), u = bn(), v = bn(), xx = bn(), check = bn();
    // The steps run left to right and stop at the first failure: u = y^2 - 1, v = d y^2 + 1, v
    // replaced by its inverse, then xx = u / v, the square of x.
    if (!pt.x || !pt.y || !pt.z || !yy || !u || !v || !xx || !check ||
        !BN_lebin2bn(reinterpret_cast<const unsigned char*>(y_bytes.data()), 32, pt.y.get()) ||
        !BN_one(pt.z.get()) || !BN_mod_sqr(yy.get(), pt.y.get(), p_.get(), ctx_.get()) ||
        !BN_mod_sub(u.get(), yy.get(), BN_value_one(), p_.get(), ctx_.get()) ||
        !BN_mod_mul(v.get(), d_.get(), yy.get(), p_.get(), ctx_.get()) ||
        !BN_mod_add(v.get(), v.get(), BN_value_one(), p_.get(), ctx_.get()) ||
        !BN_mod_inverse(v.get(), v.get(), p_.get(), ctx_.get()) ||
        !BN_mod_mul(xx.get(), u.get(), v.get(), p_.get(), ctx_.get())) {
      return std::nullopt;
    }
    if (BN_is_zero(xx.get())) {
      BN_zero(pt.x.get());
      if (sign) return std::nullopt;  // x = 0 has no negative
      return pt;
    }
    if (!BN_mod_sqrt(pt.x.get(), xx.get(), p_.get(), ctx_.get())) return std::nullopt;
    // Squaring the root again confirms that it really belongs to xx.
    if (!BN_mod_sqr(check.get(), pt.x.get(), p_.get(), ctx_.get()) || BN_cmp(check.get(), xx.get()) != 0) {
      return std::nullopt;
    }
    // The sign bit is the parity of x. Because p is odd, the two roots x and p - x differ in
    // parity, as 4 and 9 do modulo 13, so one subtraction gives the wanted root.
    if ((BN_is_odd(pt.x.get()) != 0) != sign && !BN_sub(pt.x.get(), p_.get(), pt.x.get())) return std::nullopt;
    return pt;
  }

  // a + b, complete (it holds for doubling and the neutral point too) because d is no square.
  bool add(Point& a, const Point& b) {
    Bn zz = bn(), bb = bn(), c = bn(), dd = bn(), e = bn(), f = bn(), g = bn(), s1 = bn(), s2 = bn();
    BIGNUM* m = p_.get();
    BN_CTX* cx = ctx_.get();
    return zz && bb && c && dd && e && f && g && s1 && s2 && BN_mod_mul(zz.get(), a.z.get(), b.z.get(), m, cx) &&
           BN_mod_sqr(bb.get(), zz.get(), m, cx) && BN_mod_mul(c.get(), a.x.get(), b.x.get(), m, cx) &&
           BN_mod_mul(dd.get(), a.y.get(), b.y.get(), m, cx) && BN_mod_mul(e.get(), d_.get(), c.get(), m, cx) &&
           BN_mod_mul(e.get(), e.get(), dd.get(), m, cx) && BN_mod_sub(f.get(), bb.get(), e.get(), m, cx) &&
           BN_mod_add(g.get(), bb.get(), e.get(), m, cx) && BN_mod_add(s1.get(), a.x.get(), a.y.get(), m, cx) &&
           BN_mod_add(s2.get(), b.x.get(), b.y.get(), m, cx) && BN_mod_mul(s1.get(), s1.get(), s2.get(), m, cx) &&
           BN_mod_sub(s1.get(), s1.get(), c.get(), m, cx) && BN_mod_sub(s1.get(), s1.get(), dd.get(), m, cx) &&
           BN_mod_mul(a.x.get(), zz.get(), f.get(), m, cx) && BN_mod_mul(a.x.get(), a.x.get(), s1.get(), m, cx) &&
           BN_mod_add(s2.get(), dd.get(), c.get(), m, cx) && BN_mod_mul(a.y.get(), zz.get(), g.get(), m, cx) &&
           BN_mod_mul(a.y.get(), a.y.get(), s2.get(), m, cx) && BN_mod_mul(a.z.get(), f.get(), g.get(), m, cx);
  }

  // n times `pt` is the neutral point (X = 0, Y = Z).
  bool times_is_neutral(const BIGNUM* n, const Point& pt) {
    Point r{bn(), bn(), bn()};
    if (!r.x || !r.y || !r.z) return false;
    BN_zero(r.x.get());
    if (!BN_one(r.y.get()) || !BN_one(r.z.get())) return false;
    for (int bit = BN_num_bits(n); bit-- > 0;) {
      Point twice{Bn(BN_dup(r.x.get())), Bn(BN_dup(r.y.get())), Bn(BN_dup(r.z.get()))};
      if (!twice.x || !twice.y || !twice.z || !add(r, twice)) return false;
      if (BN_is_bit_set(n, bit) && !add(r, pt)) return false;
    }
    // Comparing Y with Z tests y = 1 without a division. The neutral point itself passes here;
    // ed25519_public_key_sound rejects it earlier by its y.
    return BN_is_zero(r.x.get()) && BN_cmp(r.y.get(), r.z.get()) == 0;
  }

private:
  BnCtx ctx_;
  Bn p_, d_, order_;
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Pkey private_key_from_pem(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so `pem` must stay alive until the key is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  // PEM can carry other kinds of private key, such as RSA; these are treated like unreadable text.
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

}  // namespace

Result<Ed25519KeyPair> ed25519_generate_key_pair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error("Ed25519 key generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return Error("out of memory");
  std::string pem;
  if (PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the copy has to be made before BIO_free.
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (pem.empty()) return Error("writing the private key failed");
  // Reading the public half back from the text also shows that the PEM just written can be parsed.
  auto pub = ed25519_public_key_of(pem);
  if (!pub) return std::move(pub).error();
  return Ed25519KeyPair{std::move(pem), std::move(*pub)};
}

Result<std::string> ed25519_public_key_of(std::string_view private_pem) {
  Pkey key = private_key_from_pem(private_pem);
  if (!key) return Error("not an Ed25519 private key in PEM form");
  std::string pub(ED25519_PUBLIC_KEY_SIZE, '\0');
  size_t len = pub.size();
  // `len` goes in as the room available and comes back as the bytes written, hence the second
  // test.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != ED25519_PUBLIC_KEY_SIZE) {
    return Error("reading the public key failed");
  }
  return pub;
}

Result<std::string> ed25519_sign(std::string_view private_pem, std::string_view message) {
  Pkey key = private_key_from_pem(private_pem);
  if (!key) return Error("not an Ed25519 private key in PEM form");
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(ED25519_SIGNATURE_SIZE, '\0');
  size_t sig_len = signature.size();
  // No digest is named because Ed25519 does its own hashing; OpenSSL therefore takes the whole
  // message in one call, without separate updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &sig_len, bytes_of(message),
                     message.size()) != 1 ||
      sig_len != ED25519_SIGNATURE_SIZE) {
    return Error("Ed25519 signing failed");
  }
  return signature;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Comes first so that the sizes are settled before the raw bytes are read and an unsound key
  // never reaches OpenSSL's verification.
  if (!ed25519_verifiable(public_key, signature)) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results, which report a mismatch or an error, both become
  // false.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

bool ed25519_prime_order_point(std::string_view public_key) {
  if (public_key.size() != ED25519_PUBLIC_KEY_SIZE) return false;
  // Built anew for each call, since a BN_CTX is scratch space that threads must not share.
  Curve curve;
  if (!curve.ready()) return false;
  std::optional<Curve::Point> pt = curve.decode(public_key);
  // Multiplying by the prime group order L gives the neutral point only for points in that
  // subgroup; a small-order part would survive, as L is odd and such orders divide 8.
  return pt && curve.times_is_neutral(curve.order(), *pt);
}

}  // namespace mirvel
