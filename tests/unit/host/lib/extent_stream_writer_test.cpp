// The host's extent stream, judged by the board's own parser: whatever the pieces the bulk stream
// asks for, the board writes exactly the map's extents with the image's bytes, nothing else, and takes
// the stream whole; a reader failure stops the stream.
#include "extent_stream_writer.h"

#include <gtest/gtest.h>

#include "board_extent_parser.h"

namespace {

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 31 + seed);
    return bytes;
}

// The whole stream, asked of the writer in pieces of `piece` bytes as send_stream asks for them.
std::vector<uint8_t> encode(const image_map& map, const std::vector<uint8_t>& image, size_t piece) {
    extent_stream_writer writer(map, [&](uint64_t offset, uint8_t* buffer, size_t length) {
        EXPECT_LE(offset + length, image.size());
        std::copy_n(image.begin() + std::ptrdiff_t(offset), length, buffer);
        return PELKO_OK;
    });
    std::vector<uint8_t> stream(extent_stream_size(map));
    for (size_t at = 0; at < stream.size(); at += piece)
        EXPECT_EQ(PELKO_OK, writer.fill(stream.data() + at, std::min(piece, stream.size() - at)));
    return stream;
}

} // namespace

TEST(ExtentStreamWriter, TheBoardWritesExactlyTheExtents) {
    const std::vector<uint8_t> image = pattern(300000, 7);
    struct {
        const char* name;
        std::vector<image_extent> extents;
    } maps[] = {
        {"several, one at the start, one at the end",
         {{0, 4096}, {4096 * 3, 1}, {20000, 131072 + 5}, {299000, 1000}}},
        {"one byte", {{12345, 1}}},
        {"none: only the end header", {}},
        {"the whole image", {{0, 300000}}},
    };
    for (const auto& m : maps) {
        image_map map{image.size(), m.extents};
        for (size_t piece : {size_t{1}, size_t{23}, size_t{512}, size_t{131072}}) {
            std::vector<uint8_t> flash(image.size(), 0xA5);
            std::vector<image_extent> writes;
            std::vector<uint8_t> stream = encode(map, image, piece);
            ASSERT_EQ(0, apply_extent_stream(stream, piece, &flash, &writes)) << m.name << ", " << piece;
            image_map written{image.size(), {}};
            for (const image_extent& w : writes)
                append_extent(&written, w.offset, w.length);
            EXPECT_EQ(written.extents, m.extents) << m.name << ", " << piece;
            std::vector<uint8_t> expected(image.size(), 0xA5);
            for (const image_extent& e : m.extents)
                std::copy_n(image.begin() + std::ptrdiff_t(e.offset), e.length,
                            expected.begin() + std::ptrdiff_t(e.offset));
            EXPECT_TRUE(flash == expected) << m.name << ", " << piece;
        }
    }
}

TEST(ExtentStreamWriter, AReaderFailureStopsTheStream) {
    image_map map{100000, {{0, 1000}, {50000, 1000}}};
    extent_stream_writer writer(
        map, [](uint64_t offset, uint8_t*, size_t) { return offset >= 50000 ? PELKO_ERROR_FILE : PELKO_OK; });
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(PELKO_OK, writer.fill(buffer.data(), 1024)); // the first header and its data
    EXPECT_EQ(PELKO_ERROR_FILE, writer.fill(buffer.data(), 1024));
}
