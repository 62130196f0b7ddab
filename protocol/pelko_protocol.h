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
};
inline constexpr unsigned ORLIX_FIRST_OPERATION = ORLIX_GET_VERSION;
inline constexpr unsigned ORLIX_LAST_OPERATION = ORLIX_SHUTDOWN;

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

constexpr bool is_orlix_operation(unsigned op) {
    return op >= ORLIX_FIRST_OPERATION && op <= ORLIX_LAST_OPERATION;
}

// The fixed reply length of an operation; ORLIX_GET_EMMC_PROPERTIES varies (4 + text length + 1)
// and this returns its smallest form. 0 for a value that names no operation.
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
    default:
        return 0;
    }
}

constexpr const char* orlix_operation_name(unsigned op) {
    switch (op) {
    // clang-format off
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

// Spreads a read length (at most PELKO_READ_LENGTH_MAX) over the request fields.
constexpr orlix_read_request orlix_encode_read_length(uint64_t length) {
    return {static_cast<uint8_t>(((length >> 32) & 0x0F) << 4 | ORLIX_READ_FIRMWARE),
            static_cast<uint16_t>(length >> 16), static_cast<uint16_t>(length)};
}

static_assert(PELKO_DOWNLOAD_CHUNK == 512000);
static_assert(orlix_reply_length(ORLIX_GET_VERSION) == 24 && orlix_reply_length(ORLIX_GET_SERIAL) == 39 &&
              orlix_reply_length(ORLIX_LED_BREATHE_RED) == 104 && orlix_reply_length(ORLIX_REBOOT) == 4);
static_assert(orlix_read_length(0xF9, 0xFFFF, 0xFFFF) == PELKO_READ_LENGTH_MAX);
static_assert(orlix_read_length(0x19, 0, 0) == (uint64_t{1} << 32));
static_assert(orlix_encode_read_length(65538).wValue == 1 && orlix_encode_read_length(65538).wIndex == 2);
