// SHA-256: the FIPS 180-4 example messages, and a digest taken in pieces equals the one-shot digest.
#include <gtest/gtest.h>

#include "sha256.h"

// Checks the one-shot hash against published digests, then the incremental hash against the
// one-shot one, and last the test for what counts as a digest in hex. The later tests lean on the
// first, since they take sha256_hex as their reference.
TEST(Sha256, StandardVectors) {
    struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.digest, sha256_hex(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size()))
            << c.message.size() << " bytes";
}

TEST(Sha256, PiecesMakeTheSameDigestAndItStartsOver) {
    std::string message(100000, 'x');
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = char(i * 31 + i / 7);
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    sha256_digest digest;
    // The piece sizes run 1, 4, 13, 40, 121, 364, 93 and so on, never above 1000, so updates begin
    // and end at many different places within SHA-256's 64-byte blocks. The min cuts the last
    // piece to what is left.
    for (size_t at = 0, piece = 1; at < message.size(); at += piece, piece = piece * 3 % 1000 + 1)
        digest.update(bytes + at, std::min(piece, message.size() - at));
    EXPECT_EQ(sha256_hex(bytes, message.size()), digest.finish_hex());
    // No update came since the last finish, so the digest of an empty message shows that finishing
    // resets the state.
    EXPECT_EQ(sha256_hex(nullptr, 0), digest.finish_hex());
}

TEST(Sha256, HexDigestsAsUsersGiveThem) {
    std::string digest = sha256_hex(nullptr, 0);
    EXPECT_TRUE(is_sha256_hex(digest));
    for (char& c : digest)
        c = char(toupper(c));
    EXPECT_TRUE(is_sha256_hex(digest));
    EXPECT_FALSE(is_sha256_hex(digest.substr(1)));
    // Dropping one character and adding another keeps the length at 64, so only the letter g can
    // cause the refusal.
    EXPECT_FALSE(is_sha256_hex(digest.substr(1) + "g"));
    EXPECT_FALSE(is_sha256_hex(""));
}
