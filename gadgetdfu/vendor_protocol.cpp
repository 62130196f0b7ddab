#include "vendor_protocol.h"

#include <endian.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_paths.h"
#include "bounded_command.h"
#include "control_reply.h"
#include "image_digest.h"
#include "image_slot.h"
#include "pelko_protocol.h"
#include "probes.h"
#include "upload_outcome.h"

static const char* led_animation(unsigned op) {
    switch (op) {
    case ORLIX_LED_BREATHE_ORANGE:
        return "breathe_orange";
    case ORLIX_LED_ROTATE_ORANGE:
        return "rotate_orange";
    default:
        return "breathe_red";
    }
}

// Both firmware operations answer "Error" whatever became of the open: hosts take the reply as the
// go-ahead for the bulk stream, not as the outcome of the open.
static void put_firmware_reply(char* payload) {
    char resStr[10] = {};
    strcpy(resStr, "Error");
    memcpy(payload, resStr, sizeof resStr);
}

// ORLIX_NAME_RANGES: opens the range list for a digest in the form the request names. False, with
// nothing opened, for a request that names no form.
static bool open_range_list(const usb_ctrlrequest* setup) {
    const uint16_t form = le16toh(setup->wValue), units = le16toh(setup->wIndex);
    const bool whole = form == PELKO_RANGES_WHOLE && units == 0;
    const bool blocks = form == PELKO_RANGES_BLOCKS && units != 0;
    if ((setup->bRequest >> 4) != 0 || !(whole || blocks)) return false;
    open_upload(upload_kind::named_ranges);
    note_range_list(whole ? digest_form::whole : digest_form::blocks, uint64_t{units} * PELKO_BLOCK_UNIT);
    return true;
}

// ORLIX_START_DIGEST: the image's first N bytes, or with N = 0 the extents of the latest upload when
// that is a stored sparse upload or range list. False when it is to be stalled.
static bool start_digest_request(const usb_ctrlrequest* setup, orlix_digest_status* digest) {
    const uint64_t length =
        orlix_read_length(setup->bRequest, le16toh(setup->wValue), le16toh(setup->wIndex));
    std::vector<flash_extent> extents;
    digest_form form = digest_form::concatenated;
    uint64_t block_size = 0;
    if (length != 0)
        extents = {{0, length}};
    else if (!stored_upload_extents(&extents, &form, &block_size))
        return false;
    return start_digest(form, block_size, std::move(extents), digest);
}

// The second generation's operations: IN requests only, each answered with its fixed record. Returns
// the reply length, or 0 when the request is to be stalled: another direction, a record that does not
// exist, a range list of no known form, a digest of 0 bytes while the latest upload is no stored
// sparse upload or range list, or a digest asked for while one works.
static size_t put_status_reply(unsigned op, const usb_ctrlrequest* setup, uint8_t* buffer) {
    if (!(setup->bRequestType & USB_DIR_IN)) return 0;
    const uint16_t record = le16toh(setup->wValue);
    if (op == ORLIX_WRITE_SPARSE) open_upload(upload_kind::sparse);
    if (op == ORLIX_NAME_RANGES && !open_range_list(setup)) return 0;
    if (op == ORLIX_WRITE_SPARSE || op == ORLIX_NAME_RANGES ||
        (op == ORLIX_GET_STATUS && record == PELKO_STATUS_UPLOAD)) {
        orlix_upload_outcome outcome = upload_outcome_record();
        outcome.operation = static_cast<uint8_t>(op);
        memcpy(buffer, &outcome, sizeof outcome);
        return sizeof outcome;
    }
    if (op == ORLIX_GET_STATUS && record == PELKO_STATUS_BLOCKS) {
        orlix_block_digests page;
        if (!block_digests_record(le16toh(setup->wIndex), &page)) return 0;
        memcpy(buffer, &page, sizeof page);
        return sizeof page;
    }
    orlix_digest_status digest;
    if (op == ORLIX_START_DIGEST) {
        if (!start_digest_request(setup, &digest)) return 0;
    } else if (record == PELKO_STATUS_DIGEST) {
        digest = digest_record();
    } else {
        return 0;
    }
    digest.operation = static_cast<uint8_t>(op);
    memcpy(buffer, &digest, sizeof digest);
    return sizeof digest;
}

void handle_vendor_request(int fd, const usb_ctrlrequest* setup) {
    printf("Vendor request\n");
    const unsigned op = setup->bRequest & PELKO_OPERATION_MASK;
    printf("bRequest: %d\n", op);
    uint8_t buffer[PELKO_REPLY_BUFFER] = {};
    const char* name = orlix_operation_name(op);
    size_t length = orlix_reply_length(op);
    if (op == ORLIX_GET_STATUS || op == ORLIX_START_DIGEST || op == ORLIX_WRITE_SPARSE ||
        op == ORLIX_NAME_RANGES)
        length = put_status_reply(op, setup, buffer);
    if (!name || length == 0) { // 13 names no operation
        stall(fd, setup);
        return;
    }
    buffer[0] = static_cast<uint8_t>(op);
    char* payload = reinterpret_cast<char*>(buffer + PELKO_REPLY_HEADER);

    switch (op) {
    case ORLIX_GET_VERSION:
        memcpy(payload, PELKO_PROGRAM_VERSION, sizeof PELKO_PROGRAM_VERSION);
        break;
    case ORLIX_GET_FLASHSIZE: {
        char size_text[PELKO_FLASHSIZE_FIELD] = {};
        get_eMMC_size(size_text);
        memcpy(payload, size_text, sizeof size_text);
        break;
    }
    case ORLIX_GET_EMMC_PROPERTIES:
        length = PELKO_REPLY_HEADER + get_eMMC_properties(payload);
        break;
    case ORLIX_GET_SERIAL:
        read_serial(payload);
        break;
    case ORLIX_LED_BREATHE_ORANGE:
    case ORLIX_LED_ROTATE_ORANGE:
    case ORLIX_LED_BREATHE_RED:
        set_led_ring(led_animation(op), payload, PELKO_LED_RESULT_BYTES);
        break;
    case ORLIX_WRITE_FIRMWARE:
        open_upload();
        put_firmware_reply(payload);
        break;
    case ORLIX_READ_FIRMWARE:
        open_download(orlix_read_length(setup->bRequest, le16toh(setup->wValue), le16toh(setup->wIndex)));
        put_firmware_reply(payload);
        break;
    }

    const ssize_t written = send_reply(fd, setup, buffer, length);
    fprintf(stderr, "%s write result= [%d]\n", name, static_cast<int>(written));

    // The host has its answer before the board goes down. The command's status is not looked at; one
    // that hangs is ended at the limit of the board's tools, so that the control endpoint answers
    // again. What it prints goes to the log.
    const char* command = op == ORLIX_REBOOT     ? board_paths.reboot_command
                          : op == ORLIX_SHUTDOWN ? board_paths.shutdown_command
                                                 : nullptr;
    if (command) {
        finish_storing_upload(op == ORLIX_REBOOT ? "rebooting" : "shutting down");
        char output[4096];
        ssize_t printed = run_bounded_command(command, board_paths.probe_limit_ms, output, sizeof output);
        if (printed > 0) fwrite(output, 1, static_cast<size_t>(printed), stdout);
    }
}
