#include "extent_stream.h"

#include <cerrno>
#include <cstring>
#include <endian.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put_header(bytes* stream, uint64_t offset, uint64_t length, uint32_t magic = PELKO_EXTENT_MAGIC,
                uint32_t flags = 0) {
    orlix_extent_header header = {htole32(magic), htole32(flags), htole64(offset), htole64(length)};
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&header);
    stream->insert(stream->end(), raw, raw + sizeof header);
}

// A header and `length` data bytes that tell their position (so a misplaced byte shows).
void put_extent(bytes* stream, uint64_t offset, uint64_t length) {
    put_header(stream, offset, length);
    for (uint64_t i = 0; i < length; ++i)
        stream->push_back(static_cast<uint8_t>(offset + i + 1));
}

constexpr uint64_t flash_size = 64;
constexpr uint8_t untouched = 0xEE;

struct outcome {
    bytes flash;
    int error;
    std::string reason;
};

// Feeds the stream cut at the given points, writes into a flash of flash_size bytes.
outcome run(const bytes& stream, const std::vector<size_t>& cuts, uint64_t size = flash_size) {
    extent_stream parser;
    start_extent_stream(&parser, size);
    outcome result = {bytes(flash_size, untouched), 0, ""};
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        size_t at = from;
        for (;;) {
            extent_step step = next_extent_step(&parser, stream.data() + at, end - at);
            at += step.consumed;
            EXPECT_LE(at, end);
            if (step.kind != extent_step_kind::write) break;
            EXPECT_LE(step.offset + step.length, size);
            if (step.offset + step.length <= flash_size)
                memcpy(result.flash.data() + step.offset, step.bytes, step.length);
        }
        from = end;
    }
    result.error = finish_extent_stream(&parser);
    result.reason = parser.reason;
    return result;
}

// The flash after the given extents (offset, length) were written, as put_extent fills them.
bytes flash_with(const std::vector<std::pair<uint64_t, uint64_t>>& extents) {
    bytes flash(flash_size, untouched);
    for (auto [offset, length] : extents)
        for (uint64_t i = 0; i < length; ++i)
            flash[offset + i] = static_cast<uint8_t>(offset + i + 1);
    return flash;
}

struct stream_case {
    const char* name;
    bytes stream;
    int error;
    bytes flash; // after the stream, refused or not
};

std::vector<stream_case> stream_cases() {
    std::vector<stream_case> cases;
    auto add = [&](const char* name, int error, std::vector<std::pair<uint64_t, uint64_t>> written,
                   auto build) {
        bytes stream;
        build(&stream);
        cases.push_back({name, stream, error, flash_with(written)});
    };
    add("two extents and a gap", 0, {{4, 10}, {40, 24}}, [](bytes* s) {
        put_extent(s, 4, 10);
        put_extent(s, 40, 24);
        put_header(s, 0, 0);
    });
    add("adjacent extents", 0, {{0, 8}, {8, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_extent(s, 8, 8);
        put_header(s, 0, 0);
    });
    add("no extents", 0, {}, [](bytes* s) { put_header(s, 0, 0); });
    add("wrong magic", EBADMSG, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_header(s, 16, 4, PELKO_EXTENT_MAGIC ^ 1);
        s->insert(s->end(), 4, 0);
        put_header(s, 0, 0);
    });
    add("flags set", EBADMSG, {}, [](bytes* s) {
        put_header(s, 16, 4, PELKO_EXTENT_MAGIC, 1);
        s->insert(s->end(), 4, 0);
        put_header(s, 0, 0);
    });
    add("end header with an offset", EBADMSG, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_header(s, 8, 0);
    });
    add("bytes after the end header", EBADMSG, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_header(s, 0, 0);
        s->push_back(0);
    });
    add("extent past the flash", ENOSPC, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_header(s, 60, 5);
        s->insert(s->end(), 5, 0);
        put_header(s, 0, 0);
    });
    add("offset past the flash", ENOSPC, {}, [](bytes* s) {
        put_header(s, flash_size + 1, 1);
        s->push_back(0);
        put_header(s, 0, 0);
    });
    add("offset and length wrap around", ENOSPC, {}, [](bytes* s) {
        put_header(s, UINT64_MAX - 2, 4);
        s->insert(s->end(), 4, 0);
        put_header(s, 0, 0);
    });
    add("absurd length", EFBIG, {}, [](bytes* s) {
        put_header(s, 0, PELKO_EXTENT_LENGTH_MAX + 1);
        s->insert(s->end(), 4, 0);
    });
    add("overlap", ERANGE, {{8, 8}}, [](bytes* s) {
        put_extent(s, 8, 8);
        put_extent(s, 15, 4);
        put_header(s, 0, 0);
    });
    add("backwards", ERANGE, {{32, 8}}, [](bytes* s) {
        put_extent(s, 32, 8);
        put_extent(s, 0, 4);
        put_header(s, 0, 0);
    });
    add("cut inside data", ENODATA, {{0, 8}, {16, 3}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_extent(s, 16, 8);
        s->erase(s->end() - 5, s->end());
    });
    add("cut inside a header", ENODATA, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_header(s, 0, 0);
        s->pop_back();
    });
    add("no end header", ENODATA, {{0, 8}}, [](bytes* s) { put_extent(s, 0, 8); });
    return cases;
}

TEST(ExtentStream, EveryStreamGivesTheSameWritesAndVerdictHoweverItIsCut) {
    for (const stream_case& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        outcome whole = run(c.stream, {});
        EXPECT_EQ(whole.error, c.error);
        EXPECT_EQ(whole.flash, c.flash);
        EXPECT_EQ(whole.reason.empty(), c.error == 0) << whole.reason;
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            outcome split = run(c.stream, {cut});
            ASSERT_EQ(split.error, c.error) << "cut at " << cut;
            ASSERT_EQ(split.flash, c.flash) << "cut at " << cut;
        }
        std::vector<size_t> every_byte;
        for (size_t cut = 1; cut < c.stream.size(); ++cut)
            every_byte.push_back(cut);
        outcome bytewise = run(c.stream, every_byte);
        EXPECT_EQ(bytewise.error, c.error);
        EXPECT_EQ(bytewise.flash, c.flash);
    }
}

TEST(ExtentStream, RefusalLogLinesNameTheExtentAndTheRule) {
    bytes stream;
    put_extent(&stream, 8, 8);
    put_extent(&stream, 15, 4);
    EXPECT_EQ(run(stream, {}).reason,
              "Sparse upload refused: extent 2 at 15 starts before the end of the one "
              "before, 16");
    stream.clear();
    put_extent(&stream, 0, 8);
    put_header(&stream, 60, 5);
    EXPECT_EQ(run(stream, {}).reason,
              "Sparse upload refused: extent 2 at 60 of 5 bytes ends past the flash size 64");
    stream.clear();
    put_extent(&stream, 0, 8);
    put_header(&stream, 16, 8);
    stream.insert(stream.end(), 3, 0);
    EXPECT_EQ(run(stream, {}).reason,
              "Sparse upload refused: the stream ended 5 bytes short of the end of extent 2");
}

TEST(ExtentStream, RefusesTheExtentPastTheCountLimit) {
    bytes stream;
    for (uint32_t i = 0; i <= PELKO_EXTENT_COUNT_MAX; ++i)
        put_extent(&stream, i, 1);
    put_header(&stream, 0, 0);
    extent_stream parser;
    start_extent_stream(&parser, uint64_t{1} << 20);
    uint64_t written = 0;
    size_t at = 0;
    for (;;) {
        extent_step step = next_extent_step(&parser, stream.data() + at, stream.size() - at);
        at += step.consumed;
        if (step.kind != extent_step_kind::write) break;
        written += step.length;
    }
    EXPECT_EQ(written, PELKO_EXTENT_COUNT_MAX);
    EXPECT_EQ(finish_extent_stream(&parser), E2BIG);
}

} // namespace
