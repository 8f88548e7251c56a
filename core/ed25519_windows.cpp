// Ed25519 through libgcrypt (linked statically), with seeds from BCrypt's system RNG. Private
// keys are read and written in the one PKCS #8 form that holds the bare seed (RFC 8410), the
// form `openssl genpkey` and the Linux build write.

#include <windows.h>
#include <bcrypt.h>
#include <gcrypt.h>

#include <memory>
#include <type_traits>

#include "core/ed25519.h"
#include "core/ed25519_point.h"
#include "core/subscription.h"

namespace mirvel {

namespace {

constexpr size_t kSeedSize = 32;
// PrivateKeyInfo { version 0, AlgorithmIdentifier { id-Ed25519 }, OCTET STRING { OCTET STRING seed } }
constexpr std::string_view kPkcs8Prefix{"\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16};
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

// libgcrypt wants its version check before any other call, once.
bool gcrypt_ready() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// A seed wiped when it goes.
struct Seed {
  std::string bytes;
  ~Seed() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

Result<Seed> seed_from_pem(std::string_view pem) {
  const size_t begin = pem.find(kPemBegin);
  const size_t end = begin == std::string_view::npos ? begin : pem.find(kPemEnd, begin);
  if (end == std::string_view::npos) return Error("not an Ed25519 private key in PEM form");
  std::string base64;
  for (char c : pem.substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64 += c;
  }
  Seed der{decode_base64(base64, Base64Padding::required).value_or(std::string())};
  SecureZeroMemory(base64.data(), base64.size());
  if (der.bytes.size() != kPkcs8Prefix.size() + kSeedSize || !der.bytes.starts_with(kPkcs8Prefix)) {
    return Error("not an Ed25519 private key in PEM form");
  }
  return Seed{der.bytes.substr(kPkcs8Prefix.size())};
}

std::string pem_of(const Seed& seed) {
  Seed der{std::string(kPkcs8Prefix) + seed.bytes};
  return std::string(kPemBegin) + "\n" + encode_base64(der.bytes) + "\n" + std::string(kPemEnd) + "\n";
}

Result<Sexp> private_key(const Seed& seed) {
  gcry_sexp_t key = nullptr;
  if (!gcrypt_ready() || gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                                         static_cast<int>(seed.bytes.size()), seed.bytes.data()) != 0) {
    return Error("libgcrypt refused the private key");
  }
  return Sexp(key);
}

Result<std::string> public_key_of(const Seed& seed) {
  Result<Sexp> key = private_key(seed);
  if (!key) return std::move(key).error();
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key->get(), nullptr) != 0) return Error("reading the public key failed");
  std::string pub;
  // Derived from the seed and given in RFC 8032's encoding.
  if (gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1)) {
    unsigned int bits = 0;
    if (const auto* bytes = static_cast<const char*>(gcry_mpi_get_opaque(q, &bits)); bytes && bits == 8 * ED25519_PUBLIC_KEY_SIZE) {
      pub.assign(bytes, ED25519_PUBLIC_KEY_SIZE);
    }
    gcry_mpi_release(q);
  }
  gcry_ctx_release(ctx);
  if (pub.empty()) return Error("reading the public key failed");
  return pub;
}

// The bytes of the token `name` of a signature's S-expression, or empty.
std::string token_bytes(gcry_sexp_t sig, const char* name) {
  Sexp token(gcry_sexp_find_token(sig, name, 0));
  size_t n = 0;
  const char* data = token ? gcry_sexp_nth_data(token.get(), 1, &n) : nullptr;
  return data ? std::string(data, n) : std::string();
}

}  // namespace

Result<Ed25519KeyPair> ed25519_generate_key_pair() {
  Seed seed{std::string(kSeedSize, '\0')};
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(seed.bytes.data()),
                                      static_cast<ULONG>(seed.bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return Error("the system's random source failed");
  }
  Result<std::string> pub = public_key_of(seed);
  if (!pub) return std::move(pub).error();
  return Ed25519KeyPair{pem_of(seed), std::move(*pub)};
}

Result<std::string> ed25519_public_key_of(std::string_view private_pem) {
  Result<Seed> seed = seed_from_pem(private_pem);
  if (!seed) return std::move(seed).error();
  return public_key_of(*seed);
}

Result<std::string> ed25519_sign(std::string_view private_pem, std::string_view message) {
  Result<Seed> seed = seed_from_pem(private_pem);
  if (!seed) return std::move(seed).error();
  Result<Sexp> key = private_key(*seed);
  if (!key) return std::move(key).error();
  gcry_sexp_t data = nullptr;
  if (gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return Error("Ed25519 signing failed");
  }
  Sexp data_owner(data);
  gcry_sexp_t sig = nullptr;
  if (gcry_pk_sign(&sig, data, key->get()) != 0) return Error("Ed25519 signing failed");
  Sexp sig_owner(sig);
  std::string r = token_bytes(sig, "r"), s = token_bytes(sig, "s");
  if (r.size() != 32 || s.size() != 32) return Error("Ed25519 signing failed");
  return r + s;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (!ed25519_verifiable(public_key, signature) || !gcrypt_ready()) {
    return false;
  }
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  const bool built =
      gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) == 0 &&
      gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) == 0 &&
      gcry_sexp_build(&sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) == 0;
  Sexp key_owner(key), data_owner(data), sig_owner(sig);
  return built && gcry_pk_verify(sig, data, key) == 0;
}

namespace {

struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiFree>;
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointFree>;
using Ctx = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, CtxFree>;

// Whether `pt` is the neutral point (0, 1); a point libgcrypt cannot make affine counts as it.
bool is_neutral(gcry_mpi_point_t pt, gcry_ctx_t ctx) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), pt, ctx) != 0) return true;
  return gcry_mpi_cmp_ui(x.get(), 0) == 0 && gcry_mpi_cmp_ui(y.get(), 1) == 0;
}

}  // namespace

bool ed25519_prime_order_point(std::string_view public_key) {
  if (public_key.size() != ED25519_PUBLIC_KEY_SIZE || !gcrypt_ready()) return false;
  gcry_ctx_t raw_ctx = nullptr;
  if (gcry_mpi_ec_new(&raw_ctx, nullptr, "Ed25519") != 0) return false;
  Ctx ctx(raw_ctx);
  Mpi encoded(gcry_mpi_set_opaque_copy(nullptr, public_key.data(), 8 * ED25519_PUBLIC_KEY_SIZE));
  Point pt(gcry_mpi_point_new(0)), times_order(gcry_mpi_point_new(0));
  Mpi order(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
  if (!encoded || !pt || !times_order || !order) return false;
  if (gcry_mpi_ec_decode_point(pt.get(), encoded.get(), ctx.get()) != 0 || !gcry_mpi_ec_curve_point(pt.get(), ctx.get())) {
    return false;
  }
  gcry_mpi_ec_mul(times_order.get(), order.get(), pt.get(), ctx.get());
  return !is_neutral(pt.get(), ctx.get()) && is_neutral(times_order.get(), ctx.get());
}

}  // namespace mirvel
