// SHA-256 rate of libcrypto on this processor, as the daemon's digest meets it: 64 MiB hashed in
// updates of one upload chunk (1 MiB) from memory, three rounds. Prints each round's rate and the
// best; on the board the digest of an image runs at the lesser of this and the storage's read rate.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pelko_protocol.h"

int main() {
    constexpr size_t TOTAL = 64 * 1048576;
    std::vector<unsigned char> chunk(PELKO_UPLOAD_CHUNK);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    double best = 0;
    for (int round = 1; round <= 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        unsigned char digest[EVP_MAX_MD_SIZE];
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) return 1;
        for (size_t done = 0; done < TOTAL; done += chunk.size())
            if (EVP_DigestUpdate(context, chunk.data(), chunk.size()) != 1) return 1;
        if (EVP_DigestFinal_ex(context, digest, nullptr) != 1) return 1;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = TOTAL / seconds / 1e6;
        best = std::max(best, rate);
        printf("sha256 round=%d bytes=%zu seconds=%.3f rate_mbps=%.1f\n", round, TOTAL, seconds, rate);
    }
    printf("sha256 best_rate_mbps=%.1f\n", best);
    EVP_MD_CTX_free(context);
    return 0;
}
