#include "setup_dispatch.h"

#include <endian.h>

#include <cstdio>

#include "control_reply.h"
#include "descriptors.h"
#include "ms_os_descriptors.h"
#include "pelko_protocol.h"
#include "usbstring.h"
#include "vendor_protocol.h"
#include "workers.h"

// Room for the longest reply, a 254-byte string descriptor.
static constexpr size_t REPLY_BUFFER_SIZE = 512;

static void get_descriptor(int fd, const usb_ctrlrequest* setup) {
    if (setup->bRequestType != (USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_DEVICE)) {
        stall(fd, setup);
        return;
    }
    uint16_t value = le16toh(setup->wValue);
    int type = value >> 8;
    if (type != USB_DT_STRING) {
        fprintf(stderr, "Cannot return descriptor %d\n", type);
        stall(fd, setup);
        return;
    }
    int index = value & 0xFF;
    printf("Get string id #0x%02x (max length %d)\n", index, le16toh(setup->wLength));
    // Written whole whatever wLength asks: gadgetfs sends the host no more than wLength of it.
    if (index == PELKO_OS_STRING_INDEX) {
        puts("asked for 0xee.");
        send_reply(fd, setup, os_string_descriptor, sizeof os_string_descriptor);
        return;
    }
    uint8_t buffer[REPLY_BUFFER_SIZE];
    int status = usb_gadget_get_string(&strings, index, buffer);
    if (status < 0) {
        fprintf(stderr, "String not found !!\n");
        stall(fd, setup);
        return;
    }
    printf("Found %d bytes\n", status);
    send_reply(fd, setup, buffer, static_cast<size_t>(status));
}

// Configuration 1: (re)starts the workers on freshly configured endpoint files. No pause: the old
// workers are out of every endpoint transfer once stopped.
static void select_configuration(int fd, const usb_ctrlrequest* setup) {
    puts("Set config value");
    configure_workers();
    ack(fd, setup);
}

static void set_configuration(int fd, const usb_ctrlrequest* setup) {
    if (setup->bRequestType != (USB_DIR_OUT | USB_TYPE_STANDARD | USB_RECIP_DEVICE)) {
        fprintf(stderr, "Bad dir\n");
        stall(fd, setup);
        return;
    }
    // The configuration is the low byte, as USB has it and the kernel takes it: 0x0101 is 1.
    int value = le16toh(setup->wValue) & 0xFF;
    switch (value) {
    case 0:
        puts("Disable threads");
        stop_workers();
        ack(fd, setup);
        break;
    case 1:
        select_configuration(fd, setup);
        break;
    default:
        fprintf(stderr, "Unhandled configuration value %d\n", value);
        ack(fd, setup);
        break;
    }
}

// Resets both bulk endpoints whatever alternate setting is named.
static void set_interface(int fd, const usb_ctrlrequest* setup) {
    puts("SET_INTERFACE");
    reset_bulk_endpoints();
    ack(fd, setup);
}

static void standard_or_class_request(int fd, const usb_ctrlrequest* setup) {
    static const uint8_t zeros[4] = {};
    switch (setup->bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
        get_descriptor(fd, setup);
        break;
    case USB_REQ_SET_CONFIGURATION:
        set_configuration(fd, setup);
        break;
    case USB_REQ_GET_INTERFACE:
        puts("GET_INTERFACE");
        send_reply(fd, setup, zeros, 1); // alternate setting 0, the only one
        break;
    case USB_REQ_SET_INTERFACE:
        set_interface(fd, setup);
        break;
    case PELKO_REQUEST_32:
    case PELKO_REQUEST_34:
        send_reply(fd, setup, zeros, 4);
        break;
    default:
        stall(fd, setup);
        break;
    }
}

void handle_setup_request(int fd, const usb_ctrlrequest* setup) {
    printf("Setup request %d %d %d %d\n", setup->bRequestType, setup->bRequest, le16toh(setup->wValue),
           le16toh(setup->wIndex));
    // Before anything else: until it is read, gadgetfs keeps the request open and would hand its
    // bytes to the next read of the controller file.
    if (has_data_stage(setup) && !take_data_stage(fd, setup)) return;
    switch (setup->bRequestType & USB_TYPE_MASK) {
    case USB_TYPE_VENDOR:
        // The OS descriptors share the vendor type with the vendor protocol, which keeps every other
        // request that carries their vendor code.
        if (!serve_ms_os_descriptor(fd, setup)) handle_vendor_request(fd, setup);
        break;
    case USB_TYPE_RESERVED:
        puts("Reserved request");
        stall(fd, setup);
        break;
    default:
        puts("Standard/Class request");
        standard_or_class_request(fd, setup);
        break;
    }
}
