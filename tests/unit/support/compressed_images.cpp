/*
 * Compresses a byte vector in memory with zlib, liblzma, zstd or libbz2, and generates repeatable
 * input for such tests. compress_image picks the encoder by format; each encoder allocates for the
 * worst case, compresses in a single call and shrinks the vector to the length written. A
 * compression error aborts the process, so no partial image is returned.
 */
#include "compressed_images.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>

namespace {

// liblzma and libbz2 refuse a null input even of no bytes, as an empty vector's data() may be.
const uint8_t* input_of(const std::vector<uint8_t>& bytes) {
    // Static, so the returned pointer stays valid after the call.
    static const uint8_t nothing = 0;
    return bytes.empty() ? &nothing : bytes.data();
}

std::vector<uint8_t> gzip_bytes(const std::vector<uint8_t>& bytes) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    // The bound depends on the wrapper and settings, so it is asked for after deflateInit2. With
    // that much room one Z_FINISH call reaches Z_STREAM_END.
    std::vector<uint8_t> out(deflateBound(&stream, bytes.size()));
    stream.next_in = const_cast<uint8_t*>(bytes.data());
    stream.avail_in = unsigned(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = unsigned(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::vector<uint8_t> xz_bytes(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out(lzma_stream_buffer_bound(bytes.size()));
    size_t length = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, input_of(bytes), bytes.size(), out.data(),
                                &length, out.size()) != LZMA_OK)
        abort();
    out.resize(length);
    return out;
}

std::vector<uint8_t> zstd_bytes(const std::vector<uint8_t>& bytes) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::vector<uint8_t> out(ZSTD_compressBound(bytes.size()));
    size_t length = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(length)) abort();
    out.resize(length);
    return out;
}

std::vector<uint8_t> bzip2_bytes(const std::vector<uint8_t>& bytes) {
    // Room for incompressible input, which bzip2 can enlarge by 1 % plus 600 bytes: 1000 bytes get
    // 1000 + 10 + 600 = 1610.
    std::vector<uint8_t> out(bytes.size() + bytes.size() / 100 + 600);
    // Carries the capacity into the call and the compressed size out of it.
    unsigned length = unsigned(out.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                 const_cast<char*>(reinterpret_cast<const char*>(input_of(bytes))),
                                 unsigned(bytes.size()), 9, 0, 0) != BZ_OK)
        abort();
    out.resize(length);
    return out;
}

} // namespace

std::vector<uint8_t> compress_image(image_format format, const std::vector<uint8_t>& bytes) {
    switch (format) {
    case image_format::gzip:
        return gzip_bytes(bytes);
    case image_format::xz:
        return xz_bytes(bytes);
    case image_format::zstd:
        return zstd_bytes(bytes);
    case image_format::bzip2:
        return bzip2_bytes(bytes);
    case image_format::raw:
        break;
    }
    return bytes;
}

std::vector<uint8_t> test_image(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        // The state advances for counter bytes too, and wraps modulo 2^32. Its top byte is used
        // because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        // Every other byte random, the rest a counter: compressible, but not trivially.
        bytes[i] = i % 2 ? uint8_t(state >> 24) : uint8_t(i / 2);
    }
    return bytes;
}
