// The vendor control requests that pelkodfu sends and the checks on the board's replies. Pure
// encoding and parsing: the USB calls that carry these live in usb_link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <libusb.h>

#include "host_status.h"
#include "pelko_protocol.h"

// Vendor requests go device-to-host: the board can stall an IN request but not an OUT request with a
// data stage, and every operation answers with a data stage.
inline constexpr uint8_t PELKO_VENDOR_REQUEST_TYPE =
    uint8_t(unsigned(LIBUSB_ENDPOINT_IN) | PELKO_VENDOR_TYPE | unsigned(LIBUSB_RECIPIENT_DEVICE));

struct vendor_request {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// The operation in a person's words ("the board's version query"), for details people read; "a
// request" for a value the protocol names not.
const char* operation_name(unsigned operation);

// A request for an operation that carries no argument. wLength is always the largest the board's
// stack serves, so a reply of the wrong length shows as such instead of being cut to fit.
vendor_request make_vendor_request(unsigned operation);
// ORLIX_READ_FIRMWARE for length bytes (0: the whole image); length must not exceed
// PELKO_READ_LENGTH_MAX.
vendor_request make_read_firmware_request(uint64_t length);

// ORLIX_GET_STATUS for one record (PELKO_STATUS_UPLOAD or PELKO_STATUS_DIGEST).
vendor_request make_status_request(uint16_t record);
// ORLIX_START_DIGEST of the image's first length bytes (1 to PELKO_READ_LENGTH_MAX; 0: the ranges of
// the latest sparse upload or range list).
vendor_request make_start_digest_request(uint64_t length);
// ORLIX_NAME_RANGES: a range list for a digest in `form` (PELKO_RANGES_WHOLE, or PELKO_RANGES_BLOCKS
// with blocks of block_units * PELKO_BLOCK_UNIT bytes).
vendor_request make_name_ranges_request(uint16_t form, uint16_t block_units = 0);
// ORLIX_GET_STATUS for the page of block digests from block `first` on.
vendor_request make_block_digests_request(uint16_t first);

// PELKO_OK when reply holds the operation's reply record: the operation byte, three zero bytes and
// the operation's reply length (for ORLIX_GET_EMMC_PROPERTIES: at least the header and a NUL; for
// ORLIX_GET_STATUS: the length of one of its records).
// PELKO_ERROR_BAD_REPLY otherwise, with the reason in *reason.
pelko_status check_vendor_reply(unsigned operation, const uint8_t* reply, size_t length, std::string* reason);

// The payload of a checked reply as text: up to its first NUL.
std::string reply_payload_text(const uint8_t* reply, size_t length);

// The upload outcome record (ORLIX_GET_STATUS, PELKO_STATUS_UPLOAD), decoded.
struct upload_outcome_report {
    orlix_upload_state state;
    bool image_opened;
    int error; // the board's errno of the first failure, 0 for none
    uint32_t upload;
    uint64_t bytes_received;
    uint64_t bytes_stored;
    uint16_t features = 0; // PELKO_FEATURE_* bits
};

// The digest record (ORLIX_GET_STATUS with PELKO_STATUS_DIGEST, or the reply of ORLIX_START_DIGEST),
// decoded.
struct digest_report {
    orlix_digest_state state;
    uint8_t algorithm;
    int error; // the board's errno of the failure, 0 for none
    uint32_t digest;
    uint64_t length;
    uint64_t bytes_hashed;
    std::array<uint8_t, PELKO_SHA256_BYTES> sha256;
};

// Decode a checked record of exactly its length, with known states. PELKO_ERROR_BAD_REPLY otherwise,
// with the reason in *reason. `operation` is the request's: ORLIX_GET_STATUS or ORLIX_WRITE_SPARSE
// (upload outcome), ORLIX_GET_STATUS or ORLIX_START_DIGEST (digest).
pelko_status parse_upload_outcome(const uint8_t* reply, size_t length, upload_outcome_report* report,
                                  std::string* reason, unsigned operation = ORLIX_GET_STATUS);
pelko_status parse_digest_status(unsigned operation, const uint8_t* reply, size_t length,
                                 digest_report* report, std::string* reason);

// A page of block digests (ORLIX_GET_STATUS with PELKO_STATUS_BLOCKS), decoded: the digests of
// blocks first to first + count - 1 of `blocks`.
struct block_digests_page {
    uint32_t digest;
    uint32_t first;
    uint32_t blocks;
    std::vector<std::array<uint8_t, PELKO_SHA256_BYTES>> sha256;
};
pelko_status parse_block_digests(const uint8_t* reply, size_t length, block_digests_page* page,
                                 std::string* reason);
