// The vendor control requests that pelkodfu sends and the checks on the board's replies. Pure
// encoding and parsing: the USB calls that carry these live in usb_link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// A request for an operation that carries no argument. wLength is always the largest the board's
// stack serves, so a reply of the wrong length shows as such instead of being cut to fit.
vendor_request make_vendor_request(unsigned operation);
// ORLIX_READ_FIRMWARE for length bytes (0: the whole image); length must not exceed
// PELKO_READ_LENGTH_MAX.
vendor_request make_read_firmware_request(uint64_t length);

// PELKO_OK when reply holds the operation's reply record: the operation byte, three zero bytes and
// the operation's reply length (for ORLIX_GET_EMMC_PROPERTIES: at least the header and a NUL).
// PELKO_ERROR_BAD_REPLY otherwise, with the reason in *reason.
pelko_status check_vendor_reply(unsigned operation, const uint8_t* reply, size_t length, std::string* reason);

// The payload of a checked reply as text: up to its first NUL.
std::string reply_payload_text(const uint8_t* reply, size_t length);
