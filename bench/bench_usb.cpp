// Host-side throughput client for the benchmarks: streams a number of bytes over a device's first bulk
// OUT or bulk IN endpoint with a queue of asynchronous libusb transfers, and prints the rate. The same
// engine measures the kernel's source/sink function (the link's ceiling) and the board daemon, whose
// firmware image it opens with the vendor request first.
#include "bulk_stream.h"
#include "pelko_protocol.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned TRANSFER_TIMEOUT_MS = 30000;

struct endpoints_t {
    uint8_t in = 0;
    uint8_t out = 0;
};

// The one stream in flight: what is left to submit and to complete, and the first failure.
struct stream_t {
    size_t transfer_size = 0;
    size_t to_submit = 0;
    size_t to_complete = 0;
    int in_flight = 0;
    const char* failure = nullptr;
};

endpoints_t find_bulk_endpoints(libusb_device* device) {
    endpoints_t found;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) return found;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        for (int i = 0; i < alt.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[i];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? found.in : found.out;
            if (slot == 0) slot = ep.bEndpointAddress;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

void submit_next(libusb_transfer* transfer, stream_t& stream) {
    const size_t length = stream.to_submit < stream.transfer_size ? stream.to_submit : stream.transfer_size;
    transfer->length = static_cast<int>(length);
    if (libusb_submit_transfer(transfer) != 0) {
        stream.failure = "submit failed";
        return;
    }
    stream.to_submit -= length;
    ++stream.in_flight;
}

void LIBUSB_CALL on_transfer_done(libusb_transfer* transfer) {
    stream_t& stream = *static_cast<stream_t*>(transfer->user_data);
    --stream.in_flight;
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        if (!stream.failure) stream.failure = libusb_error_name(transfer->status);
        return;
    }
    if (transfer->actual_length != transfer->length) {
        if (!stream.failure) stream.failure = "short transfer";
        return;
    }
    stream.to_complete -= static_cast<size_t>(transfer->actual_length);
    if (!stream.failure && stream.to_submit > 0) submit_next(transfer, stream);
}

// Moves `total` bytes through `endpoint`, keeping up to `depth` transfers of `transfer_size` queued.
// A short transfer is a failure: the benchmark always asks for exactly what the device sends.
const char* run_stream(libusb_context* ctx, libusb_device_handle* handle, uint8_t endpoint, size_t total,
                       size_t transfer_size, int depth) {
    stream_t stream;
    stream.transfer_size = transfer_size;
    stream.to_submit = total;
    stream.to_complete = total;

    std::vector<std::vector<unsigned char>> buffers(depth, std::vector<unsigned char>(transfer_size));
    std::vector<libusb_transfer*> transfers;
    for (auto& buffer : buffers) {
        // A fixed non-zero pattern, so an image written by an upload is not mistaken for an empty one.
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<unsigned char>(i * 7 + 1);
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(transfer, handle, endpoint, buffer.data(), 0, on_transfer_done, &stream,
                                  TRANSFER_TIMEOUT_MS);
        transfers.push_back(transfer);
    }
    for (libusb_transfer* transfer : transfers)
        if (!stream.failure && stream.to_submit > 0) submit_next(transfer, stream);

    bool cancelled = false;
    while (stream.in_flight > 0) {
        if (stream.failure && !cancelled) {
            for (libusb_transfer* transfer : transfers)
                libusb_cancel_transfer(transfer);
            cancelled = true;
        }
        if (libusb_handle_events(ctx) != 0 && !stream.failure) stream.failure = "event handling failed";
    }
    for (libusb_transfer* transfer : transfers)
        libusb_free_transfer(transfer);
    if (!stream.failure && stream.to_complete != 0) stream.failure = "stream incomplete";
    return stream.failure;
}

// Opens the firmware image on the board for an upload or a download of `length` bytes.
bool open_firmware(libusb_device_handle* handle, bool upload, uint64_t length) {
    orlix_read_request request{ORLIX_WRITE_FIRMWARE, 0, 0};
    if (!upload) request = orlix_encode_read_length(length);
    unsigned char reply[PELKO_CONTROL_WLENGTH_MAX];
    const uint16_t reply_length = static_cast<uint16_t>(orlix_reply_length(ORLIX_WRITE_FIRMWARE));
    const int got =
        libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN | PELKO_VENDOR_TYPE, request.bRequest,
                                request.wValue, request.wIndex, reply, reply_length, TRANSFER_TIMEOUT_MS);
    return got == reply_length && reply[0] == (request.bRequest & PELKO_OPERATION_MASK);
}

// A bulk OUT read on the board ends at a full buffer or a short packet, so the first zero-length
// packet may only end the read holding the tail; the second then ends the upload.
bool end_upload(libusb_device_handle* handle, uint8_t endpoint) {
    for (int i = 0; i < 2; ++i) {
        int sent = 0;
        if (libusb_bulk_transfer(handle, endpoint, nullptr, 0, &sent, TRANSFER_TIMEOUT_MS) != 0) return false;
    }
    return true;
}

enum class stream_mode { out, in, upload, download };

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

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) return usage();
    unsigned vid = 0, pid = 0;
    stream_mode mode;
    if (std::sscanf(argv[1], "%x:%x", &vid, &pid) != 2 || !parse_mode(argv[2], mode)) return usage();
    const size_t total = std::strtoull(argv[3], nullptr, 0);
    // By default the host library's stream settings, so the figures are those the host tool meets.
    const size_t transfer_size = argc > 4 ? std::strtoull(argv[4], nullptr, 0) : PELKO_STREAM_TRANSFER_SIZE;
    const int depth = argc > 5 ? std::atoi(argv[5]) : static_cast<int>(PELKO_STREAM_TRANSFERS_IN_FLIGHT);
    if (total == 0 || transfer_size == 0 || transfer_size > (1u << 30) || depth < 1) return usage();

    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        std::fprintf(stderr, "pelko_bench_usb: libusb_init failed\n");
        return 1;
    }
    int status = 1;
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(ctx, static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
    endpoints_t endpoints;
    if (handle) endpoints = find_bulk_endpoints(libusb_get_device(handle));
    const bool sending = mode == stream_mode::out || mode == stream_mode::upload;
    const uint8_t endpoint = sending ? endpoints.out : endpoints.in;
    if (!handle || endpoint == 0) {
        std::fprintf(stderr, "pelko_bench_usb: no device %04x:%04x with bulk endpoints\n", vid, pid);
    } else if (libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "pelko_bench_usb: cannot claim interface 0\n");
    } else {
        const auto start = std::chrono::steady_clock::now();
        const char* failure = nullptr;
        if ((mode == stream_mode::upload || mode == stream_mode::download) &&
            !open_firmware(handle, mode == stream_mode::upload, total))
            failure = "firmware image not opened";
        if (!failure) failure = run_stream(ctx, handle, endpoint, total, transfer_size, depth);
        if (!failure && mode == stream_mode::upload && !end_upload(handle, endpoint))
            failure = "end of upload not accepted";
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The board clears the halt of its bulk IN endpoint after a download, which resets its data
        // toggle; the host side follows so the next download starts in step.
        if (mode == stream_mode::download) libusb_clear_halt(handle, endpoint);
        if (failure) {
            std::fprintf(stderr, "pelko_bench_usb: %s %s\n", argv[2], failure);
        } else {
            std::printf("%s bytes=%zu seconds=%.3f mbps=%.3f\n", argv[2], total, seconds,
                        total / seconds / 1e6);
            status = 0;
        }
        libusb_release_interface(handle, 0);
    }
    if (handle) libusb_close(handle);
    libusb_exit(ctx);
    return status;
}
