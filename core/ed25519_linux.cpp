// Ed25519 through OpenSSL's EVP interface.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/ed25519.h"

namespace mirvel {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Pkey private_key_from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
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
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (pem.empty()) return Error("writing the private key failed");
  auto pub = ed25519_public_key_of(pem);
  if (!pub) return std::move(pub).error();
  return Ed25519KeyPair{std::move(pem), std::move(*pub)};
}

Result<std::string> ed25519_public_key_of(std::string_view private_pem) {
  Pkey key = private_key_from_pem(private_pem);
  if (!key) return Error("not an Ed25519 private key in PEM form");
  std::string pub(ED25519_PUBLIC_KEY_SIZE, '\0');
  size_t len = pub.size();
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
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &sig_len, bytes_of(message),
                     message.size()) != 1 ||
      sig_len != ED25519_SIGNATURE_SIZE) {
    return Error("Ed25519 signing failed");
  }
  return signature;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (!ed25519_verifiable(public_key, signature)) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
}

}  // namespace mirvel
