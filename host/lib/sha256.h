// SHA-256 digests of firmware images (and the SHA-1 of block maps' older ranges), taken piece by
// piece as the bytes go by (libcrypto; on Windows the system's CNG provider). A sha256_digest owns its
// provider's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct sha256_context;

enum class digest_algorithm { sha1, sha256 };

class sha256_digest {
  public:
    explicit sha256_digest(digest_algorithm algorithm = digest_algorithm::sha256);
    ~sha256_digest();
    sha256_digest(const sha256_digest&) = delete;
    sha256_digest& operator=(const sha256_digest&) = delete;

    void update(const uint8_t* bytes, size_t length);
    // The digest of every byte so far as lowercase hex digits (64, SHA-1's 40); the digest starts
    // over afterwards.
    std::string finish_hex();

  private:
    sha256_context* context_;
};

// A digest's bytes as lowercase hex digits (a board's SHA-256, for one).
std::string digest_hex(const uint8_t* digest, size_t length);
// The SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(const uint8_t* bytes, size_t length);

// True for 64 hex digits (either case): a digest as a user may give it.
bool is_sha256_hex(const std::string& text);
