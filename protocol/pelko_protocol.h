// The board's USB identity and vendor command protocol: every number that the daemon and the host
// tool must agree on. Both sides include this header and nothing else defines these values.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t PELKO_VENDOR_ID = 0x0A5C;
inline constexpr uint16_t PELKO_PRODUCT_ID_1000480000 = 0x2712; // controller "1000480000.usb"
inline constexpr uint16_t PELKO_PRODUCT_ID_FE980000 = 0x2711;   // controller "fe980000.usb"
inline constexpr uint8_t PELKO_INTERFACE_CLASS = 0xFF;
// The strings that tell the board apart from other devices with the same ids.
inline constexpr char PELKO_MANUFACTURER_STRING[] = "Orlix B.V.";
inline constexpr char PELKO_PRODUCT_STRING[] = "Pelko Pro DFU";

inline constexpr uint8_t PELKO_EP_BULK_IN = 0x81;
inline constexpr uint8_t PELKO_EP_BULK_OUT = 0x01;
inline constexpr uint16_t PELKO_BULK_MAX_PACKET = 512;

// The largest single read of the upload worker and the largest chunk of the download worker (1000
// packets of the bulk endpoints' 512 bytes).
inline constexpr size_t PELKO_UPLOAD_CHUNK = 1048576;
inline constexpr size_t PELKO_DOWNLOAD_CHUNK = 1000 * PELKO_BULK_MAX_PACKET;

inline constexpr uint8_t PELKO_OS_STRING_INDEX = 0xEE;
inline constexpr uint8_t PELKO_OS_VENDOR_CODE = 0xCD;

// The OS descriptors behind PELKO_OS_VENDOR_CODE, by which Windows binds its WinUSB driver to the
// board with no driver install: the board serves them, hosts find the board by the interface GUID.
inline constexpr uint8_t PELKO_OS_COMPAT_ID_REQUEST_TYPE = 0xC0;  // IN, vendor, device
inline constexpr uint8_t PELKO_OS_PROPERTIES_REQUEST_TYPE = 0xC1; // IN, vendor, interface
inline constexpr uint16_t PELKO_OS_COMPAT_ID_INDEX = 0x0004;      // wIndex: extended compat ID
inline constexpr uint16_t PELKO_OS_PROPERTIES_INDEX = 0x0005;     // wIndex: extended properties
inline constexpr char PELKO_OS_COMPATIBLE_ID[] = "WINUSB";
inline constexpr char PELKO_DEVICE_INTERFACE_GUID[] = "{4764e16f-f7dc-47a0-a2cd-eb522dceb550}";

// Standard requests 32 and 34 that the board answers with four zero bytes.
inline constexpr uint8_t PELKO_REQUEST_32 = 32;
inline constexpr uint8_t PELKO_REQUEST_34 = 34;

// Vendor requests: bRequestType type bits 0x40; the operation is the low four bits of bRequest.
inline constexpr uint8_t PELKO_VENDOR_TYPE = 0x40;
inline constexpr uint8_t PELKO_OPERATION_MASK = 0x0F;

enum ORLIX_OPERATION : unsigned {
    ORLIX_NAME_RANGES = 0, // second generation: the range list of a digest (below)
    ORLIX_GET_VERSION = 1,
    ORLIX_GET_FLASHSIZE = 2,
    ORLIX_GET_EMMC_PROPERTIES = 3,
    ORLIX_GET_SERIAL = 4,
    ORLIX_LED_BREATHE_ORANGE = 5,
    ORLIX_LED_ROTATE_ORANGE = 6,
    ORLIX_LED_BREATHE_RED = 7,
    ORLIX_WRITE_FIRMWARE = 8,
    ORLIX_READ_FIRMWARE = 9,
    ORLIX_REBOOT = 10,
    ORLIX_SHUTDOWN = 11,
    // The second generation (below): boards that do not offer them stall them.
    ORLIX_GET_STATUS = 12,
    ORLIX_START_DIGEST = 14,
    ORLIX_WRITE_SPARSE = 15, // the extent stream below
};
inline constexpr unsigned ORLIX_FIRST_OPERATION = ORLIX_GET_VERSION;
inline constexpr unsigned ORLIX_LAST_OPERATION = ORLIX_SHUTDOWN; // the eleven of the first generation

// Reply record: byte 0 the operation, bytes 1-3 zero, then the payload.
inline constexpr size_t PELKO_REPLY_BUFFER = 512;
inline constexpr size_t PELKO_REPLY_HEADER = 4;
inline constexpr size_t PELKO_REPLY_PAYLOAD_MAX = PELKO_REPLY_BUFFER - PELKO_REPLY_HEADER; // 508
// Version, flash size and the two firmware operations answer in a 24-byte record.
inline constexpr size_t PELKO_TEXT_REPLY_LENGTH = 24;
inline constexpr size_t PELKO_FLASHSIZE_FIELD = 20;
inline constexpr size_t PELKO_SERIAL_BYTES = 35;
inline constexpr size_t PELKO_LED_RESULT_BYTES = 100;
// The eMMC health text never runs past the payload area: at most 507 characters and its NUL.
inline constexpr size_t PELKO_EMMC_TEXT_MAX = PELKO_REPLY_PAYLOAD_MAX - 1;
inline constexpr char PELKO_PROGRAM_VERSION[] = "v1.4";

// Hosts never ask for more than this in one control transfer: gadgetfs cuts replies at 256 bytes.
inline constexpr uint16_t PELKO_CONTROL_WLENGTH_MAX = 255;

// The protocol's second generation: the board tells what became of the latest upload and computes
// the SHA-256 of the image as stored, so a host verifies an upload without reading it back over the
// link. Both are IN requests that answer with a reply record in the style of the others: the
// operation byte, three zero bytes, then a fixed layout of little-endian numbers. A host that never
// sends them sees the first generation byte for byte (the version stays "v1.4").
//
// A board that does not offer them stalls them, as every value that names no operation. A host asks
// once, with ORLIX_GET_STATUS for the upload outcome: a stall means the board has only the first
// generation, and the host verifies an upload by reading the image back (ORLIX_READ_FIRMWARE).
//
// ORLIX_GET_STATUS (12): wValue selects the record, PELKO_STATUS_UPLOAD (the upload outcome, 32
// bytes) or PELKO_STATUS_DIGEST (the digest state, 64 bytes); any other value is stalled. It only
// reads the record: it answers at once, whatever the storage does.
//
// ORLIX_START_DIGEST (14): starts the SHA-256 of the first N bytes of the image as stored, N spread
// over bRequest's high nibble, wValue and wIndex as for ORLIX_READ_FIRMWARE (orlix_read_length and
// orlix_encode_read_length with this operation). The board waits until an upload in progress is
// stored, then reads the image past its page cache in a thread of its own. N = 0 is reserved and
// stalled, as is a start while a digest is working (a host polls until that one is done or failed).
// The reply is the digest record just after the start (state working, its own digest number), or
// failed when the board could not start the work. Poll ORLIX_GET_STATUS with PELKO_STATUS_DIGEST
// until the state is done (the digest is valid) or failed (errno says why: ENODATA when the image is
// shorter than N, the read's errno when the storage fails).
inline constexpr uint16_t PELKO_STATUS_UPLOAD = 0;
inline constexpr uint16_t PELKO_STATUS_DIGEST = 1;

enum orlix_upload_state : uint8_t {
    UPLOAD_NONE = 0,      // no ORLIX_WRITE_FIRMWARE since the daemon started
    UPLOAD_RECEIVING = 1, // the image is open and takes the host's data
    UPLOAD_STORING = 2,   // the closing zero-length packet came: the last chunks are being stored
    UPLOAD_STORED = 3,    // closed, every byte received written and flushed
    UPLOAD_WITHDRAWN = 4, // the daemon ended it (its read was interrupted, data may be lost), or it
                          // refused an extent of a sparse upload: error names the rule broken
    UPLOAD_FAILED = 5,    // the open, a write or a flush failed: error holds the first errno
};

enum orlix_digest_state : uint8_t {
    DIGEST_NONE = 0,
    DIGEST_WORKING = 1,
    DIGEST_DONE = 2,
    DIGEST_FAILED = 3,
};

inline constexpr uint8_t PELKO_DIGEST_SHA256 = 1;
inline constexpr size_t PELKO_SHA256_BYTES = 32;

// What became of the latest ORLIX_WRITE_FIRMWARE or ORLIX_WRITE_SPARSE. `upload` counts those requests
// since the daemon started (the first is 1), so a host knows the record is about its own upload; a later
// request replaces the record. image_opened 0 with state failed: the image did not open (error says why).
// bytes_stored counts bytes written and flushed.
struct __attribute__((packed)) orlix_upload_outcome {
    uint8_t operation; // ORLIX_GET_STATUS
    uint8_t zero[3];
    uint8_t state; // orlix_upload_state
    uint8_t image_opened;
    uint16_t features; // PELKO_FEATURE_* bits: what this board offers beyond the records
    int32_t error;     // errno of the first failure, 0 for none
    uint32_t upload;
    uint64_t bytes_received;
    uint64_t bytes_stored;
};

// The latest digest. `digest` counts ORLIX_START_DIGEST requests that started one (the first is 1);
// `sha256` is zero unless the state is done.
struct __attribute__((packed)) orlix_digest_status {
    uint8_t operation; // ORLIX_GET_STATUS, or ORLIX_START_DIGEST in its reply
    uint8_t zero[3];
    uint8_t state;     // orlix_digest_state
    uint8_t algorithm; // PELKO_DIGEST_SHA256 (0 while none was asked for)
    uint16_t reserved; // zero
    int32_t error;     // errno of the failure, 0 for none
    uint32_t digest;
    uint64_t length;       // bytes asked for
    uint64_t bytes_hashed; // progress
    uint8_t sha256[PELKO_SHA256_BYTES];
};

static_assert(sizeof(orlix_upload_outcome) == 32 && offsetof(orlix_upload_outcome, state) == 4 &&
              offsetof(orlix_upload_outcome, features) == 6 && offsetof(orlix_upload_outcome, error) == 8 &&
              offsetof(orlix_upload_outcome, upload) == 12 &&
              offsetof(orlix_upload_outcome, bytes_received) == 16 &&
              offsetof(orlix_upload_outcome, bytes_stored) == 24);
static_assert(sizeof(orlix_digest_status) == 64 && offsetof(orlix_digest_status, algorithm) == 5 &&
              offsetof(orlix_digest_status, error) == 8 && offsetof(orlix_digest_status, digest) == 12 &&
              offsetof(orlix_digest_status, length) == 16 &&
              offsetof(orlix_digest_status, bytes_hashed) == 24 &&
              offsetof(orlix_digest_status, sha256) == 32);

// Named ranges and block digests. A host that learns from the upload outcome's features that the
// board offers PELKO_FEATURE_NAMED_RANGES names the ranges a digest covers itself, so that the digest
// says where the bytes lie, not only what they are:
//
// ORLIX_NAME_RANGES (0, IN): opens a range list in the upload's place (it counts as an upload, of no
// data bytes, and replies with the upload outcome record, operation byte 0, state receiving). wValue
// is the digest's form, wIndex the block size in PELKO_BLOCK_UNIT units for the block form (1 and up;
// 0 in the whole form); any other value is stalled. The bulk OUT stream is the sparse upload's: an
// orlix_extent_header per range with flags PELKO_EXTENT_NAMED and no data after it, the end header,
// the closing zero-length packet, under the sparse upload's rules (order, count, flash size: the same
// errnos withdraw the list). Once the outcome says stored, ORLIX_START_DIGEST with N = 0 hashes the
// ranges from where they lie on the flash, with the list's form:
//   PELKO_RANGES_WHOLE   one SHA-256 over every range in turn: its 16-byte prefix (offset then
//                        length, each 8 bytes little-endian), then its bytes
//   PELKO_RANGES_BLOCKS  each range cut into blocks of the block size from its own start (its last
//                        block shorter), one SHA-256 per block over the block's prefix and bytes; the
//                        digest record's sha256 is then the SHA-256 of the block digests in their
//                        order, and ORLIX_GET_STATUS with PELKO_STATUS_BLOCKS gives them page by page.
//                        More than PELKO_BLOCK_DIGESTS_MAX blocks fail the digest with E2BIG.
// The record's length is the ranges' total. A board without the feature stalls ORLIX_NAME_RANGES
// (every board before it names no operation 0).
inline constexpr uint16_t PELKO_RANGES_WHOLE = 0;
inline constexpr uint16_t PELKO_RANGES_BLOCKS = 1;
inline constexpr uint64_t PELKO_BLOCK_UNIT = 4096;
inline constexpr uint32_t PELKO_BLOCK_DIGESTS_MAX = 65536;
inline constexpr size_t PELKO_RANGE_PREFIX_BYTES = 16;

// ORLIX_GET_STATUS with wValue PELKO_STATUS_BLOCKS, wIndex the first block wanted: up to
// PELKO_BLOCK_DIGESTS_PER_PAGE digests from that block on, of the latest digest when it is done in
// the block form (`digest` names it as in orlix_digest_status). Stalled otherwise, or when the first
// block is not below `blocks`. The page's digests past the last block are zero.
inline constexpr uint16_t PELKO_STATUS_BLOCKS = 2;
inline constexpr size_t PELKO_BLOCK_DIGESTS_PER_PAGE = 7;

struct __attribute__((packed)) orlix_block_digests {
    uint8_t operation; // ORLIX_GET_STATUS
    uint8_t zero[3];
    uint32_t digest;
    uint32_t first;  // the block of sha256[0]
    uint32_t blocks; // of the whole digest
    uint8_t sha256[PELKO_BLOCK_DIGESTS_PER_PAGE][PELKO_SHA256_BYTES];
};
static_assert(sizeof(orlix_block_digests) == 240 && offsetof(orlix_block_digests, first) == 8 &&
              offsetof(orlix_block_digests, sha256) == 16);

// The upload outcome's features.
inline constexpr uint16_t PELKO_FEATURE_NAMED_RANGES = 1; // ORLIX_NAME_RANGES, PELKO_STATUS_BLOCKS
inline constexpr uint16_t PELKO_FEATURE_FILL = 2;         // PELKO_EXTENT_FILL in a sparse upload

// The reply length of ORLIX_GET_STATUS for the record that wValue selects; 0 for none.
constexpr size_t orlix_status_reply_length(uint16_t record) {
    return record == PELKO_STATUS_UPLOAD   ? sizeof(orlix_upload_outcome)
           : record == PELKO_STATUS_DIGEST ? sizeof(orlix_digest_status)
           : record == PELKO_STATUS_BLOCKS ? sizeof(orlix_block_digests)
                                           : 0;
}

constexpr bool is_orlix_operation(unsigned op) {
    return (op >= ORLIX_FIRST_OPERATION && op <= ORLIX_LAST_OPERATION) || op == ORLIX_GET_STATUS ||
           op == ORLIX_START_DIGEST || op == ORLIX_WRITE_SPARSE || op == ORLIX_NAME_RANGES;
}

// The fixed reply length of an operation; ORLIX_GET_EMMC_PROPERTIES varies (4 + text length + 1)
// and this returns its smallest form; so does ORLIX_GET_STATUS, whose length depends on the record
// asked for (orlix_status_reply_length). 0 for a value that names no operation.
constexpr size_t orlix_reply_length(unsigned op) {
    switch (op) {
    case ORLIX_GET_VERSION:
    case ORLIX_GET_FLASHSIZE:
    case ORLIX_WRITE_FIRMWARE:
    case ORLIX_READ_FIRMWARE:
        return PELKO_TEXT_REPLY_LENGTH;
    case ORLIX_GET_EMMC_PROPERTIES:
        return PELKO_REPLY_HEADER + 1; // the empty text's NUL
    case ORLIX_GET_SERIAL:
        return PELKO_REPLY_HEADER + PELKO_SERIAL_BYTES;
    case ORLIX_LED_BREATHE_ORANGE:
    case ORLIX_LED_ROTATE_ORANGE:
    case ORLIX_LED_BREATHE_RED:
        return PELKO_REPLY_HEADER + PELKO_LED_RESULT_BYTES;
    case ORLIX_REBOOT:
    case ORLIX_SHUTDOWN:
        return PELKO_REPLY_HEADER;
    case ORLIX_GET_STATUS:
        return orlix_status_reply_length(PELKO_STATUS_UPLOAD);
    case ORLIX_START_DIGEST:
        return orlix_status_reply_length(PELKO_STATUS_DIGEST);
    case ORLIX_WRITE_SPARSE:
    case ORLIX_NAME_RANGES:
        return sizeof(orlix_upload_outcome);
    default:
        return 0;
    }
}

constexpr const char* orlix_operation_name(unsigned op) {
    switch (op) {
    // clang-format off
    case ORLIX_NAME_RANGES: return "ORLIX_NAME_RANGES";
    case ORLIX_GET_VERSION: return "ORLIX_GET_VERSION";
    case ORLIX_GET_FLASHSIZE: return "ORLIX_GET_FLASHSIZE";
    case ORLIX_GET_EMMC_PROPERTIES: return "ORLIX_GET_EMMC_PROPERTIES";
    case ORLIX_GET_SERIAL: return "ORLIX_GET_SERIAL";
    case ORLIX_LED_BREATHE_ORANGE: return "ORLIX_LED_BREATHE_ORANGE";
    case ORLIX_LED_ROTATE_ORANGE: return "ORLIX_LED_ROTATE_ORANGE";
    case ORLIX_LED_BREATHE_RED: return "ORLIX_LED_BREATHE_RED";
    case ORLIX_WRITE_FIRMWARE: return "ORLIX_WRITE_FIRMWARE";
    case ORLIX_READ_FIRMWARE: return "ORLIX_READ_FIRMWARE";
    case ORLIX_REBOOT: return "ORLIX_REBOOT";
    case ORLIX_SHUTDOWN: return "ORLIX_SHUTDOWN";
    case ORLIX_GET_STATUS: return "ORLIX_GET_STATUS";
    case ORLIX_START_DIGEST: return "ORLIX_START_DIGEST";
    case ORLIX_WRITE_SPARSE: return "ORLIX_WRITE_SPARSE";
    default: return nullptr;
        // clang-format on
    }
}

// The read length of ORLIX_READ_FIRMWARE: bits 32-35 in the high nibble of bRequest, bits 16-31 in
// wValue, bits 0-15 in wIndex. 0 asks for the whole image.
inline constexpr uint64_t PELKO_READ_LENGTH_MAX = (uint64_t{1} << 36) - 1;

constexpr uint64_t orlix_read_length(uint8_t bRequest, uint16_t wValue, uint16_t wIndex) {
    return (uint64_t{static_cast<uint8_t>(bRequest >> 4)} << 32) | (uint64_t{wValue} << 16) | wIndex;
}

struct orlix_read_request {
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
};

// Spreads a read length (at most PELKO_READ_LENGTH_MAX) over the request fields of `operation`
// (ORLIX_READ_FIRMWARE, or ORLIX_START_DIGEST for the digest's length).
constexpr orlix_read_request orlix_encode_read_length(uint64_t length,
                                                      unsigned operation = ORLIX_READ_FIRMWARE) {
    return {static_cast<uint8_t>(((length >> 32) & 0x0F) << 4 | operation),
            static_cast<uint16_t>(length >> 16), static_cast<uint16_t>(length)};
}

static_assert(PELKO_DOWNLOAD_CHUNK == 512000);
static_assert(orlix_reply_length(ORLIX_GET_VERSION) == 24 && orlix_reply_length(ORLIX_GET_SERIAL) == 39 &&
              orlix_reply_length(ORLIX_LED_BREATHE_RED) == 104 && orlix_reply_length(ORLIX_REBOOT) == 4);
static_assert(orlix_read_length(0xF9, 0xFFFF, 0xFFFF) == PELKO_READ_LENGTH_MAX);
static_assert(orlix_read_length(0x19, 0, 0) == (uint64_t{1} << 32));
static_assert(orlix_encode_read_length(65538).wValue == 1 && orlix_encode_read_length(65538).wIndex == 2);
static_assert(orlix_encode_read_length(uint64_t{1} << 32, ORLIX_START_DIGEST).bRequest == 0x1E);
static_assert(orlix_reply_length(ORLIX_START_DIGEST) == 64 && orlix_status_reply_length(3) == 0);

// ORLIX_WRITE_SPARSE (15): a sparse upload. Like ORLIX_WRITE_FIRMWARE it opens the image and the
// bulk OUT stream then carries it, but as extents: each is an orlix_extent_header (its offset and
// length in bytes on the flash) followed by exactly `length` data bytes; a header of length 0 (the end
// header) closes the upload, and the closing zero-length packet follows it. The board writes each
// extent at its offset and leaves every byte outside the extents as it was. The reply is the upload
// outcome record (operation byte ORLIX_WRITE_SPARSE, state receiving, `upload` the number of this
// upload; failed with image_opened 0 when the image did not open): the host learns at once which
// upload the later ORLIX_GET_STATUS records are about. `upload` counts ORLIX_WRITE_FIRMWARE and
// ORLIX_WRITE_SPARSE requests together; bytes_received and bytes_stored count extent data bytes.
//
// Extents come in increasing order of offset and do not overlap (an extent may start where the one
// before ends). The board refuses the first extent that breaks a rule, stops writing, withdraws the
// upload (state withdrawn) with a log line, and the outcome's error names the rule:
//   EBADMSG  a header whose magic or flags are wrong, an end header whose offset is not 0, or bytes
//            after the end header: the stream is out of step with its headers
//   EFBIG    a length above PELKO_EXTENT_LENGTH_MAX
//   ENOSPC   an extent that ends past the flash size
//   ERANGE   an extent that starts before the end of the one before (overlaps or goes backwards)
//   E2BIG    more than PELKO_EXTENT_COUNT_MAX extents
//   ENODATA  the stream ended inside a header, inside an extent's data, or before the end header
// The magic catches a host whose lengths went wrong: the bytes read as the next header are data, and
// a data byte pattern passes the 32-bit magic and known flags only by a rare accident. The flags name
// the extent's kind: 0 data; PELKO_EXTENT_FILL (a board with PELKO_FEATURE_FILL) a fill, whose header
// is followed by 4 pattern bytes instead of its data, and the board writes the pattern over the
// extent's length (its byte i is pattern[i % 4]); PELKO_EXTENT_NAMED only in ORLIX_NAME_RANGES's list.
// A board refuses any other value (EBADMSG), so a kind it does not know is never taken for data. A
// fill counts its length in bytes_received and bytes_stored as data does.
//
// The digest of a sparse upload: ORLIX_START_DIGEST with N = 0 hashes the extents of the latest
// upload when that was a sparse upload that was stored: the SHA-256 of the extents' bytes as stored,
// read in the order they came and concatenated (no headers, nothing between them); the digest
// record's `length` is their total. With any other latest upload N = 0 stays stalled. The host
// computes the same over the data it sent. The board keeps the list of extents for this, which is
// why their number is bounded: a host whose map has more merges neighbouring extents (writing the
// image's bytes between them) until it fits.
inline constexpr uint32_t PELKO_EXTENT_MAGIC = 0x5458454F; // "OEXT" in the stream's byte order
// The longest extent: the longest image length the protocol speaks of anywhere (read and digest
// lengths). A longer one can only be a corrupt header; the flash size bounds the rest.
inline constexpr uint64_t PELKO_EXTENT_LENGTH_MAX = PELKO_READ_LENGTH_MAX;
inline constexpr uint32_t PELKO_EXTENT_COUNT_MAX = 65536;

inline constexpr uint32_t PELKO_EXTENT_FILL = 1;
inline constexpr uint32_t PELKO_EXTENT_NAMED = 2;
inline constexpr size_t PELKO_FILL_PATTERN_BYTES = 4;

struct __attribute__((packed)) orlix_extent_header {
    uint32_t magic;  // PELKO_EXTENT_MAGIC, little-endian
    uint32_t flags;  // the extent's kind: 0 data, PELKO_EXTENT_FILL, PELKO_EXTENT_NAMED
    uint64_t offset; // little-endian; 0 in the end header
    uint64_t length; // little-endian; 0 marks the end header
};
// The reply of ORLIX_WRITE_SPARSE.
inline constexpr size_t PELKO_WRITE_SPARSE_REPLY_LENGTH = sizeof(orlix_upload_outcome);

static_assert(sizeof(orlix_extent_header) == 24 && offsetof(orlix_extent_header, offset) == 8 &&
              offsetof(orlix_extent_header, length) == 16);
