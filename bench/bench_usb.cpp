// Host-side throughput client for the benchmarks: streams a number of bytes through the host
// library's bulk streams, the code pelkodfu runs, and prints the rate. Raw streams over a device's
// first bulk endpoints measure the kernel's source/sink function (the link's ceiling); upload and
// download go through the board daemon's firmware image, vendor request included.
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bulk_stream.h"
#include "usb_link.h"

namespace {

// Addresses as the descriptor gives them, direction bit included. 0 means "none found": endpoint 0
// is the control endpoint, so it can't be a bulk address.
struct endpoints_t {
    uint8_t in = 0;
    uint8_t out = 0;
};

// Looks only at the first alternate setting of the first interface in the active configuration.
// When the descriptor can't be read, both addresses stay 0, which run() reports as a missing
// endpoint.
endpoints_t find_bulk_endpoints(libusb_device* device) {
    endpoints_t found;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return found;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        for (int i = 0; i < alt.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[i];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            // The top bit of the address gives the direction: 0x81 fills in, 0x02 fills out. The
            // first bulk endpoint each way is kept and later ones are passed over.
            uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? found.in : found.out;
            if (slot == 0) slot = ep.bEndpointAddress;
        }
    }
    // libusb allocated the descriptor, and alt and ep point into it, so it is released only after
    // the addresses have been copied out.
    libusb_free_config_descriptor(config);
    return found;
}

enum class stream_mode { out, in, upload, download };

// Needs an exact, case-sensitive match; mode is left unwritten when the result is false.
bool parse_mode(const char* text, stream_mode& mode) {
    const struct {
        const char* name;
        stream_mode mode;
    } modes[] = {{"out", stream_mode::out},
                 {"in", stream_mode::in},
                 {"upload", stream_mode::upload},
                 {"download", stream_mode::download}};
    for (const auto& entry : modes) {
        if (std::strcmp(text, entry.name) == 0) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

int usage() {
    std::fprintf(stderr,
                 "usage: pelko_bench_usb VID:PID out|in|upload|download BYTES [TRANSFER_BYTES [DEPTH]]\n"
                 "  out, in: raw stream over the first bulk endpoints (source/sink function)\n"
                 "  upload, download: through the board daemon's firmware image\n");
    return 2;
}

// Moves total bytes the chosen way; the failure's name and detail, or PELKO_OK.
pelko_status run(board_link* link, stream_mode mode, uint64_t total, std::string* detail) {
    // A fixed non-zero pattern, so an image written by an upload is not mistaken for an empty one.
    auto source = [](uint8_t* buffer, size_t length) {
        // The index restarts with each buffer, so each one begins 1, 8, 15 and so on, wrapping at
        // 256.
        for (size_t i = 0; i < length; ++i)
            buffer[i] = static_cast<uint8_t>(i * 7 + 1);
        return PELKO_OK;
    };
    auto discard = [](const uint8_t*, size_t) { return PELKO_OK; };
    auto no_progress = [](uint64_t) {};
    download_outcome outcome{};
    pelko_status status = PELKO_OK;
    // Returns before the byte count check at the end, since an upload doesn't fill outcome; its
    // status alone decides.
    if (mode == stream_mode::upload) return upload_image(link, total, source, no_progress, detail);
    if (mode == stream_mode::download) {
        status = download_image(link, total, discard, no_progress, &outcome, detail);
    } else {
        endpoints_t endpoints = find_bulk_endpoints(libusb_get_device(link->handle));
        uint8_t endpoint = mode == stream_mode::out ? endpoints.out : endpoints.in;
        if (endpoint == 0) {
            *detail = "no bulk endpoint";
            return PELKO_ERROR_USAGE;
        }
        uint64_t sent = 0;
        if (mode == stream_mode::out)
            return send_stream(link, endpoint, total, source, no_progress, &sent, detail);
        status = receive_stream(link, endpoint, total, total, discard, no_progress, &outcome, detail);
    }
    // main() computes the rate from the requested total, so a stream that ended early must fail
    // here, or its short time would pass for a higher rate.
    if (status == PELKO_OK && outcome.bytes != total) {
        *detail = "stream incomplete: " + std::to_string(outcome.bytes) + " bytes";
        status = PELKO_ERROR_SHORT_IMAGE;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) return usage();
    unsigned vid = 0, pid = 0;
    stream_mode mode;
    if (std::sscanf(argv[1], "%x:%x", &vid, &pid) != 2 || !parse_mode(argv[2], mode)) return usage();
    // Base 0 takes decimal, 0x hexadecimal and leading-0 octal; text without a number gives 0,
    // which the range check below refuses.
    const uint64_t total = std::strtoull(argv[3], nullptr, 0);
    // By default the host library's stream shape, so the figures are those the host tool meets.
    stream_shape shape = default_stream_shape;
    if (argc > 4) shape.transfer_size = std::strtoull(argv[4], nullptr, 0);
    if (argc > 5) shape.in_flight = static_cast<unsigned>(std::atoi(argv[5]));
    // Transfers must be whole packets, because a bulk IN transfer ending in mid-packet can
    // overflow when the device sends a full one. The size is capped at 1 GiB, and at least one
    // transfer must be in flight.
    if (total == 0 || total > PELKO_READ_LENGTH_MAX || shape.transfer_size == 0 ||
        shape.transfer_size > (1u << 30) || shape.transfer_size % PELKO_BULK_MAX_PACKET != 0 ||
        shape.in_flight < 1)
        return usage();

    board_link link;
    std::string detail;
    pelko_status status = open_device(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid), &link, &detail);
    if (status == PELKO_OK) {
        link.timeouts = {30000, 30000, 2000};
        link.shape = shape;
        // The clock starts once the device is open, so opening it doesn't count, while everything
        // run() does, such as the endpoint lookup, does.
        const auto start = std::chrono::steady_clock::now();
        status = run(&link, mode, total, &detail);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Megabytes are 10^6 bytes: 64000000 bytes in 2 seconds print as mbps=32.000.
        if (status == PELKO_OK)
            std::printf("%s bytes=%llu seconds=%.3f mbps=%.3f\n", argv[2],
                        static_cast<unsigned long long>(total), seconds,
                        static_cast<double>(total) / seconds / 1e6);
    }
    // Reached on failure too, even when open_device() failed, so close_board() must cope with a
    // link that was not fully opened.
    close_board(&link);
    if (status != PELKO_OK)
        std::fprintf(stderr, "pelko_bench_usb: %s %s: %s\n", argv[2], pelko_status_name(status),
                     detail.c_str());
    // Scripts can tell a failed transfer or open (1) from bad arguments (2, from usage()).
    return status == PELKO_OK ? 0 : 1;
}
