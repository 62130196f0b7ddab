/*
 * Builds the setup fields of the board's vendor requests and turns the raw reply bytes back into
 * checked, host-order reports. Nothing here touches USB: a make_ function's result is meant for a
 * control IN transfer, and the bytes that come back go through check_vendor_reply. The parse_
 * functions run that check themselves through take_record, copy the bytes into a wire record, then
 * test its values and convert its fields from little endian. Failures come back as a status, with
 * a sentence in *reason when the caller passed one; no state is kept between calls.
 */
#include "vendor_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "little_endian.h"

// For operations without arguments, so wValue and wIndex stay 0. The request asks for the largest
// reply; a device may answer with less, and check_vendor_reply judges the length that really came.
vendor_request make_vendor_request(unsigned operation) {
    return {PELKO_VENDOR_REQUEST_TYPE, static_cast<uint8_t>(operation & PELKO_OPERATION_MASK), 0, 0,
            PELKO_CONTROL_WLENGTH_MAX};
}

// A control IN transfer carries no data to the board, so the length has to travel in the setup
// packet. bRequest is taken from the encoder along with wValue and wIndex, not from operation
// directly.
static vendor_request make_length_request(unsigned operation, uint64_t length) {
    orlix_read_request fields = orlix_encode_read_length(length, operation);
    return {PELKO_VENDOR_REQUEST_TYPE, fields.bRequest, fields.wValue, fields.wIndex,
            PELKO_CONTROL_WLENGTH_MAX};
}

vendor_request make_read_firmware_request(uint64_t length) {
    return make_length_request(ORLIX_READ_FIRMWARE, length);
}

vendor_request make_status_request(uint16_t record) {
    return {PELKO_VENDOR_REQUEST_TYPE, ORLIX_GET_STATUS, record, 0, PELKO_CONTROL_WLENGTH_MAX};
}

vendor_request make_start_digest_request(uint64_t length) {
    return make_length_request(ORLIX_START_DIGEST, length);
}

vendor_request make_name_ranges_request(uint16_t form, uint16_t block_units) {
    return {PELKO_VENDOR_REQUEST_TYPE, ORLIX_NAME_RANGES, form, block_units, PELKO_CONTROL_WLENGTH_MAX};
}

// The same operation as make_status_request, with wIndex choosing the block the page starts at;
// first 0 gives exactly make_status_request(PELKO_STATUS_BLOCKS).
vendor_request make_block_digests_request(uint16_t first) {
    return {PELKO_VENDOR_REQUEST_TYPE, ORLIX_GET_STATUS, PELKO_STATUS_BLOCKS, first,
            PELKO_CONTROL_WLENGTH_MAX};
}

// The phrases open the error messages below, so they must read well before a colon. They are never
// empty, which check_vendor_reply relies on.
const char* operation_name(unsigned operation) {
    switch (operation) {
    case ORLIX_GET_VERSION:
        return "the board's version query";
    case ORLIX_GET_FLASHSIZE:
        return "the board's flash size query";
    case ORLIX_GET_EMMC_PROPERTIES:
        return "the board's eMMC health query";
    case ORLIX_GET_SERIAL:
        return "the bridge serial query";
    case ORLIX_LED_BREATHE_ORANGE:
    case ORLIX_LED_ROTATE_ORANGE:
    case ORLIX_LED_BREATHE_RED:
        return "the LED ring command";
    case ORLIX_WRITE_FIRMWARE:
    case ORLIX_WRITE_SPARSE:
        return "the start of the upload";
    case ORLIX_NAME_RANGES:
        return "the list of the ranges to hash";
    case ORLIX_READ_FIRMWARE:
        return "the start of the read-back";
    case ORLIX_REBOOT:
        return "the reboot command";
    case ORLIX_SHUTDOWN:
        return "the power-off command";
    case ORLIX_GET_STATUS:
        return "the question how the board's upload or digest stands";
    case ORLIX_START_DIGEST:
        return "the start of the board's digest";
    default:
        return "a request";
    }
}

// Each failing branch writes a message into text, and an empty text at the end means the reply
// passed. The length test comes first because the later branches index the header bytes. reason
// may be null and is left untouched on success.
pelko_status check_vendor_reply(unsigned operation, const uint8_t* reply, size_t length,
                                std::string* reason) {
    const char* name = operation_name(operation);
    char text[128];
    text[0] = '\0';
    if (length < PELKO_REPLY_HEADER) {
        snprintf(text, sizeof text, "%s: %zu-byte reply, shorter than its header", name, length);
    } else if (reply[0] != operation) {
        snprintf(text, sizeof text, "%s: reply for operation %u", name, reply[0]);
    } else if (reply[1] != 0 || reply[2] != 0 || reply[3] != 0) {
        snprintf(text, sizeof text, "%s: reply header %02x %02x %02x %02x", name, reply[0], reply[1],
                 reply[2], reply[3]);
    } else if (operation == ORLIX_GET_EMMC_PROPERTIES) {
        // The health text and its NUL; a text longer than a control transfer comes cut, without it.
        if (length < orlix_reply_length(operation))
            snprintf(text, sizeof text, "%s: %zu-byte reply, expected at least %zu", name, length,
                     orlix_reply_length(operation));
        else if (length < PELKO_CONTROL_WLENGTH_MAX && reply[length - 1] != '\0')
            snprintf(text, sizeof text, "%s: health text without its end", name);
    } else if (operation == ORLIX_GET_STATUS) {
        // The operation alone doesn't tell which status record was asked for, so the length of any
        // of the three passes here; take_record then insists on the one its caller expects.
        if (length != orlix_status_reply_length(PELKO_STATUS_UPLOAD) &&
            length != orlix_status_reply_length(PELKO_STATUS_DIGEST) &&
            length != orlix_status_reply_length(PELKO_STATUS_BLOCKS))
            snprintf(text, sizeof text, "%s: %zu-byte reply, which is no status record", name, length);
    } else if (length != orlix_reply_length(operation)) {
        snprintf(text, sizeof text, "%s: %zu-byte reply, expected %zu", name, length,
                 orlix_reply_length(operation));
    }
    if (text[0] == '\0') return PELKO_OK;
    if (reason) *reason = text;
    return PELKO_ERROR_BAD_REPLY;
}

// Stops at the first NUL, or at the end of the reply when there is none, as with a text that was
// cut. A reply of only a header gives an empty string.
std::string reply_payload_text(const uint8_t* reply, size_t length) {
    if (length <= PELKO_REPLY_HEADER) return {};
    const char* begin = reinterpret_cast<const char*>(reply) + PELKO_REPLY_HEADER;
    const char* end = begin + (length - PELKO_REPLY_HEADER);
    return std::string(begin, std::find(begin, end, '\0'));
}

// The checks of check_vendor_reply, and the record's exact length; then the record, copied out.
template <typename Record>
static pelko_status take_record(unsigned operation, const uint8_t* reply, size_t length, Record* record,
                                std::string* reason) {
    pelko_status status = check_vendor_reply(operation, reply, length, reason);
    if (status != PELKO_OK) return status;
    // Needed after the check above: an upload record answering a digest query can pass there,
    // since both are ORLIX_GET_STATUS replies.
    if (length != sizeof(Record)) {
        if (reason)
            *reason = std::string(operation_name(operation)) + ": " + std::to_string(length) +
                      "-byte reply, expected " + std::to_string(sizeof(Record));
        return PELKO_ERROR_BAD_REPLY;
    }
    // Copied rather than cast, as the reply bytes need not be aligned for Record. The fields are
    // still little endian afterwards.
    memcpy(record, reply, sizeof(Record));
    return PELKO_OK;
}

static pelko_status unknown_state(unsigned operation, unsigned state, std::string* reason) {
    if (reason) *reason = std::string(operation_name(operation)) + ": unknown state " + std::to_string(state);
    return PELKO_ERROR_BAD_REPLY;
}

pelko_status parse_upload_outcome(const uint8_t* reply, size_t length, upload_outcome_report* report,
                                  std::string* reason, unsigned operation) {
    orlix_upload_outcome record;
    pelko_status status = take_record(operation, reply, length, &record, reason);
    if (status != PELKO_OK) return status;
    // Relies on UPLOAD_FAILED being the highest state; one added after it would be refused here.
    // The error field below is converted as unsigned and then made signed, so the bytes fb ff ff
    // ff become -5.
    if (record.state > UPLOAD_FAILED) return unknown_state(operation, record.state, reason);
    *report = {static_cast<orlix_upload_state>(record.state),
               record.image_opened != 0,
               static_cast<int32_t>(from_little_endian(static_cast<uint32_t>(record.error))),
               from_little_endian(record.upload),
               from_little_endian(record.bytes_received),
               from_little_endian(record.bytes_stored),
               from_little_endian(record.features)};
    return PELKO_OK;
}

pelko_status parse_digest_status(unsigned operation, const uint8_t* reply, size_t length,
                                 digest_report* report, std::string* reason) {
    orlix_digest_status record;
    pelko_status status = take_record(operation, reply, length, &record, reason);
    if (status != PELKO_OK) return status;
    if (record.state > DIGEST_FAILED) return unknown_state(operation, record.state, reason);
    // The algorithm matters only once a digest exists, so in other states it is passed on
    // unchecked. sha256 is copied in every state; callers must look at the state before using it.
    if (record.state == DIGEST_DONE && record.algorithm != PELKO_DIGEST_SHA256) {
        if (reason)
            *reason = std::string(operation_name(operation)) + ": unknown digest algorithm " +
                      std::to_string(record.algorithm);
        return PELKO_ERROR_BAD_REPLY;
    }
    *report = {static_cast<orlix_digest_state>(record.state),
               record.algorithm,
               static_cast<int32_t>(from_little_endian(static_cast<uint32_t>(record.error))),
               from_little_endian(record.digest),
               from_little_endian(record.length),
               from_little_endian(record.bytes_hashed),
               {}};
    memcpy(report->sha256.data(), record.sha256, PELKO_SHA256_BYTES);
    return PELKO_OK;
}

pelko_status parse_block_digests(const uint8_t* reply, size_t length, block_digests_page* page,
                                 std::string* reason) {
    orlix_block_digests record;
    pelko_status status = take_record(ORLIX_GET_STATUS, reply, length, &record, reason);
    if (status != PELKO_OK) return status;
    page->digest = from_little_endian(record.digest);
    page->first = from_little_endian(record.first);
    page->blocks = from_little_endian(record.blocks);
    // Also refuses a record of 0 blocks, and keeps the subtraction below from wrapping. By now
    // page's digest, first and blocks are already overwritten, so a failed call leaves them
    // changed.
    if (page->first >= page->blocks) {
        if (reason) *reason = "ORLIX_GET_STATUS: a page of block digests past the last block";
        return PELKO_ERROR_BAD_REPLY;
    }
    // The last page may be partly filled: with first 8 of 10 blocks, at most 2 entries are taken
    // and the rest of the record is ignored.
    const size_t count = std::min<size_t>(PELKO_BLOCK_DIGESTS_PER_PAGE, page->blocks - page->first);
    page->sha256.resize(count);
    for (size_t i = 0; i < count; ++i)
        memcpy(page->sha256[i].data(), record.sha256[i], PELKO_SHA256_BYTES);
    return PELKO_OK;
}
