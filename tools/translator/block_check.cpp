/*
 * Recomputes a block's SHA-256 with OpenSSL and compares it with the digest taken from its CID. An
 * unsupported hash is reported before any hashing, and an OpenSSL failure throws, so neither can
 * pass for a match or a mismatch. The algorithm object is shared by all threads, while each thread
 * reuses a context of its own.
 */
#include "block_check.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>

#include "dag_cbor.h"

namespace brinewick::translator {

namespace {

constexpr std::uint64_t kSha256 = 0x12;
constexpr std::size_t kSha256Bytes = 32;

// Fetched once: looking the algorithm up by name on every block costs more
// than hashing a typical record.
const EVP_MD* sha256() {
  // A failed fetch falls back to the built-in EVP_sha256().
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* context() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

}  // namespace

BlockCheck check_block(const Multihash& hash, std::string_view block) {
  if (hash.code != kSha256 || hash.digest.size() != kSha256Bytes) return BlockCheck::UnknownHash;
  EVP_MD_CTX* ctx = context();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Init resets the context, so nothing of the thread's previous block enters this digest.
  if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx, block.data(), block.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != kSha256Bytes)
    throw DecodeError("OpenSSL could not compute a SHA-256 digest");
  return std::memcmp(digest, hash.digest.data(), kSha256Bytes) == 0 ? BlockCheck::Match : BlockCheck::Mismatch;
}

}  // namespace brinewick::translator
