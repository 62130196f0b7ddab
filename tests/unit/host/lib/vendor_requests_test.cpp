// Vendor requests as they go on the wire, and the checks on the board's replies.
#include <gtest/gtest.h>

#include <vector>

#include "vendor_requests.h"

// Covers both directions of the control requests without a device: the setup fields the host
// builds, and the parsing of reply bytes laid out by hand. Replies share a header, whose first
// byte repeats the operation and whose others are zero, and each parser checks it before the
// fields count. Lengths too big for one 16-bit field are spread over several setup fields. A
// refused reply must also give a reason, and an accepted one must leave it empty.
TEST(VendorRequest, EveryOperationGoesInWithAtMost255Bytes) {
    for (unsigned operation = ORLIX_FIRST_OPERATION; operation <= ORLIX_LAST_OPERATION; ++operation) {
        vendor_request request = make_vendor_request(operation);
        // In USB's request type byte, 0xC0 means device to host, vendor request, addressed to the
        // device.
        EXPECT_EQ(request.bmRequestType, 0xC0) << operation;
        EXPECT_EQ(request.bRequest, operation);
        EXPECT_EQ(request.wValue, 0);
        EXPECT_EQ(request.wIndex, 0);
        EXPECT_EQ(request.wLength, 255);
    }
}

// The low 16 bits go in wIndex, the next 16 in wValue and the top four in the high nibble of
// bRequest, above the operation. 512000 is 0x7D000, giving wValue 7 and wIndex 0xD000; 2^32 sets
// only the nibble, making 0x09 into 0x19. The largest length is therefore 2^36 - 1.
TEST(VendorRequest, ReadLengthIsSpreadOverRequestValueAndIndex) {
    struct {
        uint64_t length;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wIndex;
    } cases[] = {
        {0, 0x09, 0, 0}, // the whole image
        {1, 0x09, 0, 1},
        {512000, 0x09, 0x0007, 0xD000},
        {(uint64_t{1} << 16) + 2, 0x09, 1, 2},
        {uint64_t{1} << 32, 0x19, 0, 0},
        {(uint64_t{1} << 36) - 1, 0xF9, 0xFFFF, 0xFFFF},
    };
    for (auto c : cases) {
        vendor_request request = make_read_firmware_request(c.length);
        EXPECT_EQ(request.bmRequestType, 0xC0) << c.length;
        EXPECT_EQ(request.bRequest, c.bRequest) << c.length;
        EXPECT_EQ(request.wValue, c.wValue) << c.length;
        EXPECT_EQ(request.wIndex, c.wIndex) << c.length;
        // The length nibble must leave the operation readable under the mask, and decoding the
        // three fields must give back the same length.
        EXPECT_EQ(request.bRequest & PELKO_OPERATION_MASK, unsigned(ORLIX_READ_FIRMWARE));
        EXPECT_EQ(orlix_read_length(request.bRequest, request.wValue, request.wIndex), c.length);
    }
}

// Bytes after the given header are zero, so a reply gets its NUL padding for free. The length must
// be at least that of the header list, since the copy does not check it.
std::vector<uint8_t> reply_of(std::initializer_list<uint8_t> header, size_t length) {
    std::vector<uint8_t> reply(length, 0);
    std::copy(header.begin(), header.end(), reply.begin());
    return reply;
}

TEST(VendorReply, OperationByteHeaderAndLengthAreChecked) {
    // A health text longer than a control transfer arrives cut at 255 bytes, without its NUL.
    std::vector<uint8_t> cut_health = reply_of({3}, 255);
    // The four header bytes stay, and the other 251 become text, leaving no NUL anywhere after the
    // header.
    std::fill(cut_health.begin() + 4, cut_health.end(), 'x');
    // Most operations have one exact reply length, so a byte more or less is refused. The health
    // reply varies: it needs at least 5 bytes, the header and a NUL, and may lack the NUL only
    // when it fills all 255. The read length nibble belongs to the request alone, so a reply
    // beginning 0x19 is refused where 9 is accepted.
    struct {
        const char* name;
        unsigned operation;
        std::vector<uint8_t> reply;
        pelko_status expected;
    } cases[] = {
        {"version", ORLIX_GET_VERSION, reply_of({1, 0, 0, 0, 'v', '1', '.', '4'}, 24), PELKO_OK},
        {"serial", ORLIX_GET_SERIAL, reply_of({4}, 39), PELKO_OK},
        {"led", ORLIX_LED_ROTATE_ORANGE, reply_of({6}, 104), PELKO_OK},
        {"reboot", ORLIX_REBOOT, reply_of({10}, 4), PELKO_OK},
        {"read firmware", ORLIX_READ_FIRMWARE, reply_of({9, 0, 0, 0, 'E'}, 24), PELKO_OK},
        {"wrong operation byte", ORLIX_GET_VERSION, reply_of({2}, 24), PELKO_ERROR_BAD_REPLY},
        {"read length nibble echoed", ORLIX_READ_FIRMWARE, reply_of({0x19}, 24), PELKO_ERROR_BAD_REPLY},
        {"header not zero", ORLIX_GET_FLASHSIZE, reply_of({2, 0, 1, 0}, 24), PELKO_ERROR_BAD_REPLY},
        {"too short", ORLIX_GET_VERSION, reply_of({1}, 23), PELKO_ERROR_BAD_REPLY},
        {"too long", ORLIX_SHUTDOWN, reply_of({11}, 5), PELKO_ERROR_BAD_REPLY},
        {"no header", ORLIX_REBOOT, reply_of({10}, 3), PELKO_ERROR_BAD_REPLY},
        {"empty", ORLIX_REBOOT, {}, PELKO_ERROR_BAD_REPLY},
        {"health empty text", ORLIX_GET_EMMC_PROPERTIES, reply_of({3}, 5), PELKO_OK},
        {"health text", ORLIX_GET_EMMC_PROPERTIES, reply_of({3, 0, 0, 0, '0', 'x', '0', '1'}, 17), PELKO_OK},
        {"health without header", ORLIX_GET_EMMC_PROPERTIES, reply_of({3}, 4), PELKO_ERROR_BAD_REPLY},
        {"health without NUL", ORLIX_GET_EMMC_PROPERTIES, reply_of({3, 0, 0, 0, '0', 'x'}, 6),
         PELKO_ERROR_BAD_REPLY},
        {"health cut at 255", ORLIX_GET_EMMC_PROPERTIES, cut_health, PELKO_OK},
    };
    for (auto& c : cases) {
        std::string reason;
        EXPECT_EQ(check_vendor_reply(c.operation, c.reply.data(), c.reply.size(), &reason), c.expected)
            << c.name;
        // The reason is filled exactly when the reply is refused.
        EXPECT_EQ(reason.empty(), c.expected == PELKO_OK) << c.name << ": " << reason;
    }
}

// Bytes 1 to 3 of the header are zero in every reply: any other value there makes a bad reply.
TEST(VendorReply, EveryHeaderByteAfterTheOperationIsChecked) {
    for (size_t at = 1; at < PELKO_REPLY_HEADER; ++at)
        for (uint8_t value : {0x01, 0x80, 0xFF})
            for (unsigned operation : {unsigned(ORLIX_GET_VERSION), unsigned(ORLIX_GET_EMMC_PROPERTIES)}) {
                // The reply has the right operation byte and length, so the one byte changed next
                // is all that is wrong with it.
                std::vector<uint8_t> reply = reply_of({uint8_t(operation)}, orlix_reply_length(operation));
                reply[at] = value;
                std::string reason;
                EXPECT_EQ(PELKO_ERROR_BAD_REPLY,
                          check_vendor_reply(operation, reply.data(), reply.size(), &reason))
                    << "byte " << at << " = " << unsigned(value) << ", operation " << operation;
                // Checking the text as well makes sure the refusal came from the header and not
                // from another check with the same status.
                EXPECT_NE(reason.find("reply header"), std::string::npos) << reason;
            }
}

// The text starts after the four header bytes and stops at the first NUL or at the end of the
// reply, whichever comes first. A reply of the header alone gives an empty string.
TEST(VendorReply, PayloadTextEndsAtItsNul) {
    std::vector<uint8_t> version = reply_of({1, 0, 0, 0, 'v', '1', '.', '4'}, 24);
    EXPECT_EQ(reply_payload_text(version.data(), version.size()), "v1.4");
    std::vector<uint8_t> unterminated = {3, 0, 0, 0, '0', 'x', '1'};
    EXPECT_EQ(reply_payload_text(unterminated.data(), unterminated.size()), "0x1");
    EXPECT_EQ(reply_payload_text(unterminated.data(), 4), "");
}

TEST(VendorRequest, StatusAndDigestRequests) {
    vendor_request digest = make_status_request(PELKO_STATUS_DIGEST);
    EXPECT_EQ(digest.bmRequestType, 0xC0);
    EXPECT_EQ(digest.bRequest, 12);
    // wValue selects the record: 1 asks for the digest's, 0 for the upload's.
    EXPECT_EQ(digest.wValue, 1);
    EXPECT_EQ(digest.wIndex, 0);
    EXPECT_EQ(digest.wLength, 255);
    EXPECT_EQ(make_status_request(PELKO_STATUS_UPLOAD).wValue, 0);
    // The digest's length goes as the read length does, under operation 14.
    vendor_request start = make_start_digest_request((uint64_t{5} << 32) + (uint64_t{7} << 16) + 9);
    EXPECT_EQ(start.bmRequestType, 0xC0);
    // The 5 above bit 32 goes into the high nibble and operation 14 is 0xE, which together make
    // 0x5E.
    EXPECT_EQ(start.bRequest, 0x5E);
    EXPECT_EQ(start.wValue, 7);
    EXPECT_EQ(start.wIndex, 9);
}

// An upload outcome laid out by hand: stored, upload 0x0102, 0x0A0B0C0D0E bytes received, 0x1122 stored.
std::vector<uint8_t> outcome_bytes() {
    // Numbers are little-endian. The state is at byte 4, the opened flag at 5, the error from 8,
    // the upload number from 12, the bytes received from 16 and the bytes stored from 24, 32 bytes
    // in all.
    return {12,   0,    0,    0,    3,    1, 0, 0, 5,    0,    0, 0, 0x02, 0x01, 0, 0,
            0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0x22, 0x11, 0, 0, 0,    0,    0, 0};
}

// A digest record laid out by hand: done, digest 3, length and progress 0x123456789, SHA-256 bytes 0..31.
std::vector<uint8_t> digest_bytes(uint8_t operation = 12) {
    // These 16 bytes hold the state at 4, the algorithm at 5 and the digest number from 12. Two
    // 8-byte numbers and the 32 hash bytes follow, so the whole record is 64 bytes.
    std::vector<uint8_t> r = {operation, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
    // Byte by byte: GCC 12 at -O3 (armhf) takes a vector insert of a list for a copy out of bounds.
    for (int i = 0; i < 2; ++i)
        for (uint8_t byte : {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0})
            r.push_back(byte);
    // Each hash byte equals its own index, so a copy that starts one byte off shows at once.
    for (uint8_t i = 0; i < 32; ++i)
        r.push_back(i);
    return r;
}

TEST(StatusRecords, FieldsAreDecodedFromTheirPlaces) {
    upload_outcome_report outcome{};
    std::vector<uint8_t> bytes = outcome_bytes();
    std::string reason;
    ASSERT_EQ(parse_upload_outcome(bytes.data(), bytes.size(), &outcome, &reason), PELKO_OK) << reason;
    EXPECT_EQ(outcome.state, UPLOAD_STORED);
    EXPECT_TRUE(outcome.image_opened);
    EXPECT_EQ(outcome.error, 5);
    EXPECT_EQ(outcome.upload, 0x0102u);
    // This value needs more than 32 bits, so reading only four of its bytes would fail here.
    EXPECT_EQ(outcome.bytes_received, 0x0A0B0C0D0Eu);
    EXPECT_EQ(outcome.bytes_stored, 0x1122u);

    // The reply to starting a digest has the same layout as the status reply; only the operation
    // byte differs, and it must match the one passed to the parser.
    for (unsigned operation : {ORLIX_GET_STATUS, ORLIX_START_DIGEST}) {
        digest_report digest{};
        bytes = digest_bytes(uint8_t(operation));
        ASSERT_EQ(parse_digest_status(operation, bytes.data(), bytes.size(), &digest, &reason), PELKO_OK)
            << reason;
        EXPECT_EQ(digest.state, DIGEST_DONE);
        EXPECT_EQ(digest.algorithm, PELKO_DIGEST_SHA256);
        EXPECT_EQ(digest.error, 0);
        EXPECT_EQ(digest.digest, 3u);
        EXPECT_EQ(digest.length, 0x123456789u);
        EXPECT_EQ(digest.bytes_hashed, 0x123456789u);
        for (uint8_t i = 0; i < 32; ++i)
            EXPECT_EQ(digest.sha256[i], i);
    }
}

TEST(StatusRecords, MalformedRecordsAreBadReplies) {
    // The record is taken by value, so each case alters its own copy.
    auto changed = [](std::vector<uint8_t> r, size_t at, uint8_t value) {
        r[at] = value;
        return r;
    };
    std::vector<uint8_t> long_outcome = outcome_bytes(), cut_outcome = outcome_bytes();
    long_outcome.push_back(0);
    cut_outcome.pop_back();
    // Each case breaks one thing. In the first, byte 4 is set to 3, a state an outcome may have,
    // so that the 64-byte length is what is wrong. Operation byte 14 is good in a reply to
    // starting a digest, but is refused here because the parser is told to expect a status reply.
    struct {
        const char* name;
        bool digest;
        std::vector<uint8_t> reply;
    } cases[] = {
        {"outcome of digest length", false, changed(digest_bytes(), 4, 3)},
        {"outcome one byte long", false, long_outcome},
        {"outcome cut", false, cut_outcome},
        {"outcome operation byte", false, changed(outcome_bytes(), 0, 14)},
        {"outcome header", false, changed(outcome_bytes(), 3, 1)},
        {"outcome unknown state", false, changed(outcome_bytes(), 4, 6)},
        {"digest of outcome length", true, outcome_bytes()},
        {"digest operation byte", true, changed(digest_bytes(), 0, 14)},
        {"digest header", true, changed(digest_bytes(), 1, 1)},
        {"digest unknown state", true, changed(digest_bytes(), 4, 4)},
        {"digest of unknown algorithm", true, changed(digest_bytes(), 5, 2)},
    };
    for (auto& c : cases) {
        std::string reason;
        upload_outcome_report outcome;
        digest_report digest;
        pelko_status status =
            c.digest ? parse_digest_status(ORLIX_GET_STATUS, c.reply.data(), c.reply.size(), &digest, &reason)
                     : parse_upload_outcome(c.reply.data(), c.reply.size(), &outcome, &reason);
        EXPECT_EQ(status, PELKO_ERROR_BAD_REPLY) << c.name;
        EXPECT_FALSE(reason.empty()) << c.name;
    }
}
