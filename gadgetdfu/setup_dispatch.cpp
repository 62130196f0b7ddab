#include "setup_dispatch.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/gadgetfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "board_paths.h"
#include "control_reply.h"
#include "descriptors.h"
#include "pelko_protocol.h"
#include "transfer_channel.h"
#include "usbstring.h"
#include "vendor_protocol.h"
#include "workers.h"

// Room for the longest reply, a 254-byte string descriptor.
static constexpr size_t REPLY_BUFFER_SIZE = 512;
// The pause before configuration 1 restarts workers that were meant to run (already joined by then).
static constexpr useconds_t RESTART_PAUSE_US = 200000;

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

static void close_if_open(int fd) {
    if (fd > 0) close(fd);
}

// Opens `path` and configures it with the endpoint configuration record of `ep`. Returns the
// descriptor, or -1 after logging the failure, with nothing left open.
static int open_endpoint(const char* path, const usb_endpoint_descriptor& ep) {
    int fd = open(path, O_RDWR);
    if (fd <= 0) {
        fprintf(stderr, "Unable to open %s (%m)\n", path);
        return -1;
    }
    uint8_t init_config[EP_CONFIG_RECORD_SIZE];
    size_t send_size = compose_ep_config_record(init_config, ep);
    if (!write_config_record(fd, init_config, send_size)) {
        close(fd);
        return -1;
    }
    return fd;
}

int init_ep(int* fd_in, int* fd_out) {
    *fd_in = *fd_out = -1;
    int in = open_endpoint(board_paths.ep_in, ep_descriptor_in);
    if (in < 0) return -1;
    puts("ep1 configured");
    int out = open_endpoint(board_paths.ep_out, ep_descriptor_out);
    if (out < 0) {
        close(in);
        return -1;
    }
    puts("ep2 configured");
    *fd_in = in;
    *fd_out = out;
    return 0;
}

// Configuration 1: (re)starts the workers on configured endpoint files.
static void select_configuration(int fd, const usb_ctrlrequest* setup) {
    puts("Set config value");
    bool workers_were_told_to_run = thread_args.stop == 0;
    stop_workers();
    if (workers_were_told_to_run) usleep(RESTART_PAUSE_US);

    int status = 0;
    if (thread_args.fd_in <= 0 || thread_args.fd_out <= 0) {
        // No worker runs now, so a file left in either field belongs to no one.
        close_if_open(thread_args.fd_in);
        close_if_open(thread_args.fd_out);
        int in, out;
        status = init_ep(&in, &out);
        thread_args.fd_in = in;
        thread_args.fd_out = out;
    }
    if (status == 0) start_workers();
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

static void clear_halt_if_open(int fd) {
    if (fd > 0) ioctl(fd, GADGETFS_CLEAR_HALT);
}

// Resets both bulk endpoints whatever alternate setting is named. The workers rest meanwhile: a
// clear-halt waits for a transfer in progress on its endpoint, which could take until the host sends.
static void set_interface(int fd, const usb_ctrlrequest* setup) {
    puts("SET_INTERFACE");
    pause_workers();
    clear_halt_if_open(thread_args.fd_in);
    clear_halt_if_open(thread_args.fd_out);
    resume_workers();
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
        handle_vendor_request(fd, setup);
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
