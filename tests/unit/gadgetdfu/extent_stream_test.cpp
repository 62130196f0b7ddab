/*
 * Checks the parser that turns a stream of extent headers and data into write, fill and
 * named-range steps. Small streams are built in memory, fed to the parser in pieces and applied to
 * a 64-byte array standing in for the flash; the array and the final error are then compared with
 * the expected ones. Each table case is run whole, with one cut at each position, and byte by
 * byte, since the parser has to carry its state across calls. A refused stream keeps what was
 * written before the refusal, so the expected flash covers failures too.
 */
#include "extent_stream.h"

#include <cerrno>
#include <cstring>
#include <endian.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Fields are stored little-endian whatever the host. Offset 0 with length 0 makes the end header
// that closes a stream.
void put_header(bytes* stream, uint64_t offset, uint64_t length, uint32_t magic = PELKO_EXTENT_MAGIC,
                uint32_t flags = 0) {
    orlix_extent_header header = {htole32(magic), htole32(flags), htole64(offset), htole64(length)};
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&header);
    stream->insert(stream->end(), raw, raw + sizeof header);
}

// A header and `length` data bytes that tell their position (so a misplaced byte shows).
void put_extent(bytes* stream, uint64_t offset, uint64_t length) {
    put_header(stream, offset, length);
    // The byte at flash position p is p + 1, so data at offset 4 starts with 5. Nothing starts at
    // 0, so zeroed memory cannot pass for data.
    for (uint64_t i = 0; i < length; ++i)
        stream->push_back(static_cast<uint8_t>(offset + i + 1));
}

// A fill header and its pattern.
void put_fill(bytes* stream, uint64_t offset, uint64_t length, bytes pattern = {0xA1, 0xB2, 0xC3, 0xD4}) {
    // length counts the bytes to cover in the flash; the stream itself carries only the pattern.
    put_header(stream, offset, length, PELKO_EXTENT_MAGIC, PELKO_EXTENT_FILL);
    stream->insert(stream->end(), pattern.begin(), pattern.end());
}

constexpr uint64_t flash_size = 64;
// Extents inside the 64-byte flash hold values 1 to 64, so neither this nor named_mark can be
// mistaken for their data.
constexpr uint8_t untouched = 0xEE;
constexpr uint8_t named_mark = 0x4E; // a range list's ranges are marked with it

struct outcome {
    bytes flash;
    int error;
    std::string reason;
};

// Feeds the stream cut at the given points, writes (and fills, and marks named ranges) into a flash of
// flash_size bytes.
outcome run(const bytes& stream, const std::vector<size_t>& cuts, uint64_t size = flash_size,
            bool named = false) {
    extent_stream parser;
    start_extent_stream(&parser, size, named);
    outcome result = {bytes(flash_size, untouched), 0, ""};
    size_t from = 0;
    // Cuts must be in ascending order and no larger than the stream. The stream's end is added as
    // the last one, so an empty list feeds everything in one piece.
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        size_t at = from;
        // One piece can yield several steps. After a refusal the later pieces are still fed in, so
        // a parser that forgot it had refused would alter the flash and fail the case.
        for (;;) {
            extent_step step = next_extent_step(&parser, stream.data() + at, end - at);
            at += step.consumed;
            EXPECT_LE(at, end);
            if (step.kind == extent_step_kind::need_more || step.kind == extent_step_kind::refused) break;
            EXPECT_LE(step.offset + step.length, size);
            // The EXPECT above does not stop the run, so a step beyond the array is skipped here
            // instead of being written out of bounds.
            if (step.offset + step.length > flash_size) continue;
            // A fill repeats its four bytes from the start of the step, and a named range carries
            // no bytes of its own, so it gets the mark.
            for (uint64_t i = 0; i < step.length; ++i)
                result.flash[step.offset + i] = step.kind == extent_step_kind::write  ? step.bytes[i]
                                                : step.kind == extent_step_kind::fill ? step.bytes[i % 4]
                                                                                      : named_mark;
        }
        from = end;
    }
    // Only this call can tell a stream that was cut short from one still waiting for more, so
    // ENODATA comes from here.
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
    bool named = false;
};

std::vector<stream_case> stream_cases() {
    std::vector<stream_case> cases;
    auto add = [&](const char* name, int error, std::vector<std::pair<uint64_t, uint64_t>> written,
                   auto build) {
        bytes stream;
        build(&stream);
        cases.push_back({name, stream, error, flash_with(written)});
    };
    // The second extent ends at 40 + 24 = 64, exactly the flash size, which is still allowed.
    add("two extents and a gap", 0, {{4, 10}, {40, 24}}, [](bytes* s) {
        put_extent(s, 4, 10);
        put_extent(s, 40, 24);
        put_header(s, 0, 0);
    });
    // An extent may start right where the one before ended, here at 8.
    add("adjacent extents", 0, {{0, 8}, {8, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_extent(s, 8, 8);
        put_header(s, 0, 0);
    });
    add("no extents", 0, {}, [](bytes* s) { put_header(s, 0, 0); });
    // A valid end header follows the bad one: the parser must not pick the stream up again after a
    // refusal.
    add("wrong magic", EBADMSG, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_header(s, 16, 4, PELKO_EXTENT_MAGIC ^ 1);
        s->insert(s->end(), 4, 0);
        put_header(s, 0, 0);
    });
    add("flags set", EBADMSG, {}, [](bytes* s) {
        put_header(s, 16, 4, PELKO_EXTENT_MAGIC, 4); // a kind no board knows
        s->insert(s->end(), 4, 0);
        put_header(s, 0, 0);
    });
    // Length 0 at offset 8 is neither an end header nor an empty extent.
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
    // UINT64_MAX - 2 + 4 wraps to 1, which would pass a plain comparison of the sum with 64. The
    // bound has to be checked without that addition overflowing.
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
    // Bytes 0 to 3 do not touch 32 to 39, yet the extent is refused: offsets have to ascend, not
    // merely avoid overlap.
    add("backwards", ERANGE, {{32, 8}}, [](bytes* s) {
        put_extent(s, 32, 8);
        put_extent(s, 0, 4);
        put_header(s, 0, 0);
    });
    // Dropping 5 of the 8 data bytes leaves 3, and those are expected in the flash: data is
    // written as it arrives, not held until its extent is complete.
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
    // Fills: a pattern of 4 over a length and offset of any alignment, between data extents.
    bytes filled = flash_with({{0, 8}, {20, 4}});
    const uint8_t pattern[] = {0xA1, 0xB2, 0xC3, 0xD4};
    // Seven bytes from offset 10 take the pattern once and then its first three bytes: A1 B2 C3 D4
    // A1 B2 C3.
    for (uint64_t i = 0; i < 7; ++i)
        filled[10 + i] = pattern[i % 4];
    bytes stream;
    put_extent(&stream, 0, 8);
    put_fill(&stream, 10, 7);
    put_extent(&stream, 20, 4);
    put_header(&stream, 0, 0);
    cases.push_back({"a fill between data", stream, 0, filled});
    // Two pattern bytes are missing, so nothing of the fill may be written.
    add("cut inside a pattern", ENODATA, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_fill(s, 10, 7);
        s->erase(s->end() - 2, s->end());
    });
    add("a fill past the flash", ENOSPC, {}, [](bytes* s) {
        put_fill(s, 60, 5);
        put_header(s, 0, 0);
    });
    add("a named range in an upload", EBADMSG, {{0, 8}}, [](bytes* s) {
        put_extent(s, 0, 8);
        put_header(s, 16, 4, PELKO_EXTENT_MAGIC, PELKO_EXTENT_NAMED);
        put_header(s, 0, 0);
    });
    // Range lists: named ranges only, under the same rules.
    auto add_list = [&](const char* name, int error, std::vector<std::pair<uint64_t, uint64_t>> marked,
                        auto build) {
        bytes list, flash(flash_size, untouched);
        build(&list);
        for (auto [offset, length] : marked)
            memset(flash.data() + offset, named_mark, length);
        cases.push_back({name, list, error, flash, true});
    };
    auto put_named = [](bytes* s, uint64_t offset, uint64_t length) {
        put_header(s, offset, length, PELKO_EXTENT_MAGIC, PELKO_EXTENT_NAMED);
    };
    add_list("named ranges", 0, {{0, 8}, {8, 8}, {40, 24}}, [&](bytes* s) {
        put_named(s, 0, 8);
        put_named(s, 8, 8);
        put_named(s, 40, 24);
        put_header(s, 0, 0);
    });
    add_list("an empty list", 0, {}, [](bytes* s) { put_header(s, 0, 0); });
    add_list("a range past the flash", ENOSPC, {{0, 8}}, [&](bytes* s) {
        put_named(s, 0, 8);
        put_named(s, 60, 5);
        put_header(s, 0, 0);
    });
    add_list("data in a list", EBADMSG, {{0, 8}}, [&](bytes* s) {
        put_named(s, 0, 8);
        put_extent(s, 16, 4);
        put_header(s, 0, 0);
    });
    add_list("a fill in a list", EBADMSG, {}, [&](bytes* s) {
        put_fill(s, 0, 8);
        put_header(s, 0, 0);
    });
    return cases;
}

TEST(ExtentStream, EveryStreamGivesTheSameWritesAndVerdictHoweverItIsCut) {
    for (const stream_case& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        outcome whole = run(c.stream, {}, flash_size, c.named);
        EXPECT_EQ(whole.error, c.error);
        EXPECT_EQ(whole.flash, c.flash);
        EXPECT_EQ(whole.reason.empty(), c.error == 0) << whole.reason;
        // Cuts at 0 and at the full size hand the parser an empty piece, which must change
        // nothing.
        for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
            outcome split = run(c.stream, {cut}, flash_size, c.named);
            ASSERT_EQ(split.error, c.error) << "cut at " << cut;
            ASSERT_EQ(split.flash, c.flash) << "cut at " << cut;
        }
        std::vector<size_t> every_byte;
        for (size_t cut = 1; cut < c.stream.size(); ++cut)
            every_byte.push_back(cut);
        outcome bytewise = run(c.stream, every_byte, flash_size, c.named);
        EXPECT_EQ(bytewise.error, c.error);
        EXPECT_EQ(bytewise.flash, c.flash);
    }
}

TEST(ExtentStream, RefusalLogLinesNameTheExtentAndTheRule) {
    // Extents are counted from 1 in the messages. The first covers 8 to 15, so the next may start
    // at 16 at the earliest, and 15 is refused.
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
    // The header promises 8 bytes and 3 follow, hence 5 short.
    stream.insert(stream.end(), 3, 0);
    EXPECT_EQ(run(stream, {}).reason,
              "Sparse upload refused: the stream ended 5 bytes short of the end of extent 2");
}

TEST(ExtentStream, RefusesTheExtentPastTheCountLimit) {
    bytes stream;
    // The <= makes one extent more than the limit. They are one byte each and adjacent, and the
    // flash size below is large, so that the count is the only rule broken.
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
        // The refused extent yields no write step, so the loop ends there and written stays at the
        // limit.
        if (step.kind != extent_step_kind::write) break;
        written += step.length;
    }
    EXPECT_EQ(written, PELKO_EXTENT_COUNT_MAX);
    EXPECT_EQ(finish_extent_stream(&parser), E2BIG);
}

} // namespace
