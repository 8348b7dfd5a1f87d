#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <random>
#include <string>

namespace nuvari::platform {

namespace {

// OpenSSL frees its global state from an exit handler of its own. The
// library's threads run until the process ends and may be hashing or in a TLS
// exchange at that moment, so OpenSSL is told, at load time and before its
// first use, not to register that handler.
[[maybe_unused]] const bool gOpenSslKeptUntilTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Fetching the digest once saves OpenSSL's per-call algorithm lookup, which
// costs more than hashing a typical request.
EVP_MD* sha1Digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  EVP_MD* md = sha1Digest();
  Sha1Digest out{};
  unsigned int len = 0;
  if (md == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1) {
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  }
  return out;
}

Sha1Digest sha1(std::initializer_list<std::string_view> parts) {
  // Each thread keeps its digest context, so hashing parts allocates nothing.
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD* md = sha1Digest();
  Sha1Digest out{};
  unsigned int len = 0;
  bool ok = md != nullptr && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  if (ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1) return out;
  std::string joined;
  for (std::string_view part : parts) joined.append(part);
  return sha1(joined);
}

std::string newUuid() {
  thread_local std::mt19937_64 engine([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  uint8_t b[16];
  uint64_t hi = engine(), lo = engine();
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(hi >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(lo >> (8 * i));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 0xF]);
  }
  return s;
}

}  // namespace nuvari::platform
