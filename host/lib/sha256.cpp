/*
 * Computes digests piece by piece through a provider chosen at compile time, CNG on Windows and
 * libcrypto elsewhere, behind the same sha256_digest methods. The constructor makes a context
 * ready for input, update adds bytes in call order, and finish_hex formats the result and leaves
 * the context ready for the next message. A provider error in these steps goes to require, which
 * aborts the process, so callers get no status to check.
 */
#include "sha256.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <cstdlib>

namespace {

constexpr size_t DIGEST_SIZE = 32;

// A failure here means the provider itself is broken: no digest can be trusted, so nothing goes on.
void require(bool ok) {
    if (!ok) abort();
}

} // namespace

#ifdef _WIN32
// Windows' own provider: on every Windows, nothing to ship. A reusable hash starts over by itself
// once finished.
struct sha256_context {
    BCRYPT_HASH_HANDLE hash = nullptr;
    size_t size = 0;
};

// The algorithm's provider, opened once for the process (thread-safe static initialisation).
BCRYPT_ALG_HANDLE provider_of(digest_algorithm algorithm) {
    auto open = [](const wchar_t* name) {
        BCRYPT_ALG_HANDLE opened = nullptr;
        require(
            BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, name, nullptr, BCRYPT_HASH_REUSABLE_FLAG)));
        return opened;
    };
    if (algorithm == digest_algorithm::sha1) {
        static BCRYPT_ALG_HANDLE sha1 = open(BCRYPT_SHA1_ALGORITHM);
        return sha1;
    }
    static BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
    return sha256;
}

sha256_digest::sha256_digest(digest_algorithm algorithm) : context_(new sha256_context) {
    // Kept for finish_hex, which must ask CNG for exactly the algorithm's digest length: 20 bytes
    // for SHA-1, 32 for SHA-256.
    context_->size = algorithm == digest_algorithm::sha1 ? 20 : DIGEST_SIZE;
    require(BCRYPT_SUCCESS(BCryptCreateHash(provider_of(algorithm), &context_->hash, nullptr, 0, nullptr, 0,
                                            BCRYPT_HASH_REUSABLE_FLAG)));
}

sha256_digest::~sha256_digest() {
    BCryptDestroyHash(context_->hash);
    delete context_;
}

void sha256_digest::update(const uint8_t* bytes, size_t length) {
    // CNG takes at most 4 GiB a call.
    while (length > 0) {
        // ULONG is 32 bits wide, so a longer input is split before the cast: 2.5 GiB goes in as 1
        // GiB, 1 GiB and 0.5 GiB.
        ULONG piece = length > 0x40000000 ? 0x40000000 : ULONG(length);
        require(BCRYPT_SUCCESS(BCryptHashData(context_->hash, const_cast<PUCHAR>(bytes), piece, 0)));
        bytes += piece;
        length -= piece;
    }
}

std::string sha256_digest::finish_hex() {
    unsigned char digest[DIGEST_SIZE];
    require(BCRYPT_SUCCESS(BCryptFinishHash(context_->hash, digest, ULONG(context_->size), 0)));
    return digest_hex(digest, context_->size);
}
#else
struct sha256_context {
    EVP_MD_CTX* evp = nullptr;
    const EVP_MD* algorithm = nullptr;
};

sha256_digest::sha256_digest(digest_algorithm algorithm)
    : context_(new sha256_context{EVP_MD_CTX_new(),
                                  algorithm == digest_algorithm::sha1 ? EVP_sha1() : EVP_sha256()}) {
    require(context_->evp != nullptr);
    require(EVP_DigestInit_ex(context_->evp, context_->algorithm, nullptr) == 1);
}

sha256_digest::~sha256_digest() {
    EVP_MD_CTX_free(context_->evp);
    delete context_;
}

void sha256_digest::update(const uint8_t* bytes, size_t length) {
    require(EVP_DigestUpdate(context_->evp, bytes, length) == 1);
}

std::string sha256_digest::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context_->evp, digest, &length) == 1);
    // A finalised EVP context takes no further updates until it is initialised again; the stored
    // algorithm restarts the same kind of digest.
    require(EVP_DigestInit_ex(context_->evp, context_->algorithm, nullptr) == 1);
    return digest_hex(digest, length);
}
#endif

std::string digest_hex(const uint8_t* digest, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        // High half first: byte 0xa7 gives indexes 10 and 7, so "a7", and 0x05 keeps its leading
        // zero as "05".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string sha256_hex(const uint8_t* bytes, size_t length) {
    sha256_digest digest;
    digest.update(bytes, length);
    return digest.finish_hex();
}

bool is_sha256_hex(const std::string& text) {
    // The length test is needed as well: the character search alone would accept an empty or short
    // text.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}
