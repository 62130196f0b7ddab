#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace {

// A failure here means libcrypto itself is broken: no digest can be trusted, so nothing goes on.
void require(int result) {
    if (result != 1) abort();
}

} // namespace

sha256_digest::sha256_digest() : context_(EVP_MD_CTX_new()) {
    if (!context_) abort();
    require(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr));
}

sha256_digest::~sha256_digest() {
    EVP_MD_CTX_free(context_);
}

void sha256_digest::update(const uint8_t* bytes, size_t length) {
    require(EVP_DigestUpdate(context_, bytes, length));
}

std::string sha256_digest::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context_, digest, &length));
    require(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr));
    return digest_hex(digest, length);
}

std::string digest_hex(const uint8_t* digest, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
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
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}
