#include "vendor_requests.h"

#include <algorithm>
#include <cstdio>

vendor_request make_vendor_request(unsigned operation) {
    return {PELKO_VENDOR_REQUEST_TYPE, static_cast<uint8_t>(operation & PELKO_OPERATION_MASK), 0, 0,
            PELKO_CONTROL_WLENGTH_MAX};
}

vendor_request make_read_firmware_request(uint64_t length) {
    orlix_read_request fields = orlix_encode_read_length(length);
    return {PELKO_VENDOR_REQUEST_TYPE, fields.bRequest, fields.wValue, fields.wIndex,
            PELKO_CONTROL_WLENGTH_MAX};
}

pelko_status check_vendor_reply(unsigned operation, const uint8_t* reply, size_t length,
                                std::string* reason) {
    const char* name = orlix_operation_name(operation) ? orlix_operation_name(operation) : "request";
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
    } else if (length != orlix_reply_length(operation)) {
        snprintf(text, sizeof text, "%s: %zu-byte reply, expected %zu", name, length,
                 orlix_reply_length(operation));
    }
    if (text[0] == '\0') return PELKO_OK;
    if (reason) *reason = text;
    return PELKO_ERROR_BAD_REPLY;
}

std::string reply_payload_text(const uint8_t* reply, size_t length) {
    if (length <= PELKO_REPLY_HEADER) return {};
    const char* begin = reinterpret_cast<const char*>(reply) + PELKO_REPLY_HEADER;
    const char* end = begin + (length - PELKO_REPLY_HEADER);
    return std::string(begin, std::find(begin, end, '\0'));
}
