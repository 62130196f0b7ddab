#include "usb_link.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "device_text.h"
#include "service_link_identity.h"
#include "trace.h"

namespace {

const char* transfer_status_name(int status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return "completed";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timed out";
    case LIBUSB_TRANSFER_CANCELLED:
        return "cancelled";
    case LIBUSB_TRANSFER_STALL:
        return "stalled";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "no device";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "overflow";
    default:
        return "error";
    }
}

// The usb_port of an opened libusb device: bulk transfers are libusb asynchronous transfers, queued
// per endpoint in the order submitted, and libusb gives them back in that order.
struct libusb_port final : usb_port {
    struct queued {
        libusb_transfer* transfer;
        bool done;
    };
    libusb_context* context;
    libusb_device_handle* handle;
    std::string name;              // the board's bus-port path, for the trace
    std::deque<queued*> in_flight; // oldest first
    std::vector<queued*> spare;

    libusb_port(libusb_context* c, libusb_device_handle* h, const std::string& n)
        : context(c), handle(h), name(n) {}
    ~libusb_port() override {
        // Only once nothing is in flight: libusb may still write into a transfer it has not given back.
        cancel_transfers();
        bulk_completion ignored;
        while (!in_flight.empty())
            wait_oldest(0, &ignored);
        for (queued* entry : spare) {
            libusb_free_transfer(entry->transfer);
            delete entry;
        }
    }

    static void LIBUSB_CALL mark_done(libusb_transfer* transfer) {
        static_cast<queued*>(transfer->user_data)->done = true;
    }

    pelko_status control_in(const vendor_request& request, unsigned timeout_ms,
                            std::vector<uint8_t>* reply) override {
        reply->assign(request.wLength, 0);
        int result = libusb_control_transfer(handle, request.bmRequestType, request.bRequest, request.wValue,
                                             request.wIndex, reply->data(), request.wLength, timeout_ms);
        reply->resize(result > 0 ? size_t(result) : 0);
        if (trace_level() > 0) {
            char first[3 * 8 + 1] = "";
            for (size_t i = 0; i < std::min<size_t>(reply->size(), 8); ++i)
                snprintf(first + 3 * i, 4, " %02x", (*reply)[i]);
            trace(name.c_str(), "control IN %02x %02x wValue %04x wIndex %04x wLength %u: %s, %zu bytes%s",
                  request.bmRequestType, request.bRequest, request.wValue, request.wIndex, request.wLength,
                  result < 0 ? libusb_error_name(result) : "ok", reply->size(), first);
        }
        return result < 0 ? pelko_status_from_libusb(result) : PELKO_OK;
    }

    pelko_status answers(unsigned timeout_ms) override {
        uint8_t status[2];
        int result =
            libusb_control_transfer(handle, uint8_t(LIBUSB_ENDPOINT_IN), // standard, device
                                    LIBUSB_REQUEST_GET_STATUS, 0, 0, status, sizeof status, timeout_ms);
        trace(name.c_str(), "GET_STATUS: %s", result < 0 ? libusb_error_name(result) : "ok");
        return result < 0                     ? pelko_status_from_libusb(result)
               : result == int(sizeof status) ? PELKO_OK
                                              : PELKO_ERROR_IO;
    }

    pelko_status submit(uint8_t endpoint, uint8_t* buffer, size_t length) override {
        if (spare.empty()) {
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            if (!transfer) return PELKO_ERROR_IO;
            spare.push_back(new queued{transfer, false});
        }
        queued* entry = spare.back();
        // No libusb time limit: how long a stream may go without progress is the stream's decision.
        libusb_fill_bulk_transfer(entry->transfer, handle, endpoint, buffer, int(length), mark_done, entry,
                                  0);
        entry->done = false;
        int result = libusb_submit_transfer(entry->transfer);
        trace(name.c_str(), "bulk %s %02x: %zu bytes submitted%s",
              endpoint & LIBUSB_ENDPOINT_IN ? "IN" : "OUT", endpoint, length,
              result == LIBUSB_SUCCESS ? "" : libusb_error_name(result));
        if (result != LIBUSB_SUCCESS) return pelko_status_from_libusb(result);
        spare.pop_back();
        in_flight.push_back(entry);
        return PELKO_OK;
    }

    bool wait_oldest(unsigned limit_ms, bulk_completion* done) override {
        auto start = std::chrono::steady_clock::now();
        queued* oldest = in_flight.front();
        while (!oldest->done) {
            timeval step{0, 100000};
            libusb_handle_events_timeout_completed(context, &step, nullptr);
            auto waited = std::chrono::steady_clock::now() - start;
            if (!oldest->done && limit_ms > 0 && waited >= std::chrono::milliseconds(limit_ms)) return false;
        }
        in_flight.pop_front();
        spare.push_back(oldest);
        const libusb_transfer* transfer = oldest->transfer;
        bool cancelled = transfer->status == LIBUSB_TRANSFER_CANCELLED;
        *done = {cancelled ? PELKO_OK : pelko_status_from_transfer(transfer->status), cancelled,
                 size_t(std::max(transfer->actual_length, 0))};
        trace(name.c_str(), "bulk %02x: %d of %d bytes, %s", transfer->endpoint, transfer->actual_length,
              transfer->length, transfer_status_name(transfer->status));
        return true;
    }

    void cancel_transfers() override {
        if (!in_flight.empty()) trace(name.c_str(), "cancelling %zu queued transfers", in_flight.size());
        for (auto entry = in_flight.rbegin(); entry != in_flight.rend(); ++entry)
            if (!(*entry)->done) libusb_cancel_transfer((*entry)->transfer);
    }

    void clear_halt(uint8_t endpoint) override {
        int result = libusb_clear_halt(handle, endpoint);
        trace(name.c_str(), "clear halt %02x: %s", endpoint, result < 0 ? libusb_error_name(result) : "ok");
    }
};

bool has_board_ids(libusb_device* device) {
    libusb_device_descriptor descriptor;
    return libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
           ::has_board_ids(descriptor.idVendor, descriptor.idProduct);
}

// The device's configuration as the host keeps it (no request goes to the device), and the number
// of its vendor-class interface in *interface_number (-1: none).
device_shape read_shape(libusb_device* device, int* interface_number) {
    *interface_number = -1;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
        return {0, false, false};
    device_shape shape = config_shape(*config, interface_number);
    libusb_free_config_descriptor(config);
    return shape;
}

// Our ids and the service link's interface: its strings may be read.
bool has_board_shape(libusb_device* device, int* interface_number) {
    return has_board_ids(device) && has_service_link_shape(read_shape(device, interface_number));
}

std::string port_path(libusb_device* device) {
    uint8_t ports[8];
    int count = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < count; ++i)
        path += (i ? "." : "") + std::to_string(ports[i]);
    return path;
}

const char* speed_name(int speed) {
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return "low";
    case LIBUSB_SPEED_FULL:
        return "full";
    case LIBUSB_SPEED_HIGH:
        return "high";
    case LIBUSB_SPEED_SUPER:
        return "super";
    case LIBUSB_SPEED_SUPER_PLUS:
        return "super+";
    default:
        return "unknown";
    }
}

// A string descriptor as the device sent it, escaped (string_descriptor_text), in the first language
// the device lists. Reads stop at the first failure, which stays in *error: a board whose daemon
// answers late fails with that timeout, not with what the requests after it met.
std::string string_descriptor(libusb_device_handle* handle, uint8_t index, int* error) {
    if (index == 0 || *error != LIBUSB_SUCCESS) return {};
    // Zeroed, so that a descriptor cut short can never show stale bytes.
    unsigned char languages[4] = {}, descriptor[255] = {};
    int length = libusb_get_string_descriptor(handle, 0, 0, languages, sizeof languages);
    if (length >= 0 && length < 4) length = LIBUSB_ERROR_IO;
    if (length >= 0) {
        uint16_t language = uint16_t(languages[2] | languages[3] << 8);
        length = libusb_get_string_descriptor(handle, index, language, descriptor, sizeof descriptor);
        if (length >= 0 && (length < 2 || descriptor[1] != LIBUSB_DT_STRING)) length = LIBUSB_ERROR_IO;
    }
    if (length < 0) {
        *error = length;
        return {};
    }
    return string_descriptor_text(descriptor, size_t(length));
}

// A device with our ids as the host sees it; with read_strings, a device of the service link's shape is
// opened for its strings, which decide whether it is a board. Other devices get no request.
board_record describe_device(libusb_device* device, bool read_strings) {
    libusb_device_descriptor descriptor;
    libusb_get_device_descriptor(device, &descriptor);
    int interface_number = -1;
    board_record board{.bus = libusb_get_bus_number(device),
                       .path = port_path(device),
                       .product_id = descriptor.idProduct,
                       .speed = speed_name(libusb_get_device_speed(device)),
                       .access = PELKO_OK,
                       .serial = {},
                       .product = {},
                       .address = libusb_get_device_address(device),
                       .other_device = !has_board_shape(device, &interface_number)};
    if (board.other_device || !read_strings) return board;
    libusb_device_handle* handle = nullptr;
    board.access = pelko_status_from_libusb(libusb_open(device, &handle));
    if (board.access != PELKO_OK) return board;
    int error = LIBUSB_SUCCESS;
    board.serial = string_descriptor(handle, descriptor.iSerialNumber, &error);
    board.product = string_descriptor(handle, descriptor.iProduct, &error);
    board.manufacturer = string_descriptor(handle, descriptor.iManufacturer, &error);
    // Strings that could not be read leave the device's identity open: the failure is its access
    // status, and opening it checks the strings again before any request of the protocol.
    if (error != LIBUSB_SUCCESS)
        board.access = pelko_status_from_libusb(error);
    else
        board.other_device = !has_service_link_strings(board.manufacturer, board.product);
    libusb_close(handle);
    return board;
}

struct device_list_deleter {
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using device_list = std::unique_ptr<libusb_device*, device_list_deleter>;

pelko_status list_devices(libusb_context* context, device_list* list, std::string* detail) {
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0) {
        *detail = std::string("listing USB devices: ") + libusb_strerror(int(count));
        return pelko_status_from_libusb(int(count));
    }
    list->reset(devices);
    return PELKO_OK;
}

pelko_status make_context(libusb_context** context, std::string* detail) {
    int result = libusb_init(context);
    if (result == LIBUSB_SUCCESS) {
        // -v -v: libusb's own messages too.
        if (trace_level() >= 2) libusb_set_option(*context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_DEBUG);
        return PELKO_OK;
    }
    *detail = std::string("starting the USB library: ") + libusb_strerror(result);
    return pelko_status_from_libusb(result);
}

// Opens the first listed device that matches and, once accepts(device, handle) gives LIBUSB_SUCCESS,
// claims the interface and gives link its port. accepts gives LIBUSB_ERROR_NOT_FOUND for another
// device, or the error that kept it from telling.
template <typename Matches, typename Accepts>
pelko_status open_matching(Matches matches, Accepts accepts, const std::string& name, board_link* link,
                           std::string* detail) {
    pelko_status status = make_context(&link->context, detail);
    if (status != PELKO_OK) return status;
    device_list devices;
    status = list_devices(link->context, &devices, detail);
    libusb_device* found = nullptr;
    int interface_number = -1;
    for (libusb_device** device = devices.get(); status == PELKO_OK && *device && !found; ++device)
        if (matches(*device, &interface_number)) found = *device;
    if (status == PELKO_OK && !found) {
        *detail = "no board at " + name;
        status = PELKO_ERROR_NO_BOARD;
    }
    if (status == PELKO_OK) {
        int result = libusb_open(found, &link->handle);
        int identity = result == LIBUSB_SUCCESS ? accepts(found, link->handle) : LIBUSB_SUCCESS;
        if (identity == LIBUSB_ERROR_NOT_FOUND) {
            *detail = "the device at " + name + " is not a service-link device";
            status = PELKO_ERROR_NO_BOARD;
        } else if (result == LIBUSB_SUCCESS && (result = identity) == LIBUSB_SUCCESS) {
            libusb_set_auto_detach_kernel_driver(link->handle, 1);
            result = libusb_claim_interface(link->handle, interface_number);
        }
        if (status == PELKO_OK && result != LIBUSB_SUCCESS) {
            *detail = "opening " + name + ": " + libusb_strerror(result);
            status = pelko_status_from_libusb(result);
        }
    }
    devices.reset();
    if (status == PELKO_OK) {
        trace(name.c_str(), "opened, interface %d claimed", interface_number);
        link->port = std::make_unique<libusb_port>(link->context, link->handle, name);
    }
    if (status != PELKO_OK) close_board(link);
    return status;
}

} // namespace

pelko_status find_boards(std::vector<board_record>* boards, std::string* detail, bool read_strings) {
    boards->clear();
    libusb_context* context = nullptr;
    pelko_status status = make_context(&context, detail);
    if (status != PELKO_OK) return status;
    device_list devices;
    status = list_devices(context, &devices, detail);
    for (libusb_device** device = devices.get(); status == PELKO_OK && *device; ++device)
        if (has_board_ids(*device)) boards->push_back(describe_device(*device, read_strings));
    devices.reset();
    libusb_exit(context);
    std::sort(boards->begin(), boards->end(), [](const board_record& a, const board_record& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.path < b.path;
    });
    return status;
}

pelko_status open_board(const std::string& path, const link_timeouts& timeouts, board_link* link,
                        std::string* detail, const board_record* listed) {
    close_board(link);
    link->timeouts = timeouts;
    bool replaced = false; // a device is at the path, but not the board that was listed there
    auto matches = [&](libusb_device* device, int* interface_number) {
        if (port_path(device) != path || !has_board_shape(device, interface_number)) return false;
        replaced = listed && listed->address != 0 && libusb_get_device_address(device) != listed->address;
        return !replaced;
    };
    // What sits at the path now may have changed since it was listed: its strings are checked again
    // before the first request of the protocol, and the serial when the board was listed with one.
    auto accepts = [&](libusb_device* device, libusb_device_handle* handle) {
        libusb_device_descriptor descriptor;
        int result = libusb_get_device_descriptor(device, &descriptor);
        if (result != LIBUSB_SUCCESS) return result;
        std::string manufacturer = string_descriptor(handle, descriptor.iManufacturer, &result);
        std::string product = string_descriptor(handle, descriptor.iProduct, &result);
        std::string serial = string_descriptor(handle, descriptor.iSerialNumber, &result);
        if (result != LIBUSB_SUCCESS) return result;
        if (!has_service_link_strings(manufacturer, product)) return int(LIBUSB_ERROR_NOT_FOUND);
        replaced = listed && listed->access == PELKO_OK && serial != listed->serial;
        return replaced ? int(LIBUSB_ERROR_NOT_FOUND) : int(LIBUSB_SUCCESS);
    };
    pelko_status status = open_matching(matches, accepts, path, link, detail);
    if (replaced) {
        *detail = "the board at " + path + " is not the one listed there (serial " + listed->serial +
                  "): it was replaced or re-enumerated";
        status = PELKO_ERROR_NO_BOARD;
    }
    return status;
}

pelko_status open_device(uint16_t vendor_id, uint16_t product_id, board_link* link, std::string* detail) {
    close_board(link);
    auto matches = [&](libusb_device* device, int* interface_number) {
        libusb_device_descriptor descriptor;
        *interface_number = 0;
        return libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
               descriptor.idVendor == vendor_id && descriptor.idProduct == product_id;
    };
    char name[16];
    snprintf(name, sizeof name, "%04x:%04x", vendor_id, product_id);
    return open_matching(
        matches, [](libusb_device*, libusb_device_handle*) { return int(LIBUSB_SUCCESS); }, name, link,
        detail);
}

void close_board(board_link* link) {
    link->port.reset();                           // takes back its transfers first
    if (link->handle) libusb_close(link->handle); // gives back the claimed interface
    if (link->context) libusb_exit(link->context);
    link->handle = nullptr;
    link->context = nullptr;
}

pelko_status confirm_link(usb_port* port, pelko_status failure) {
    if (failure != PELKO_ERROR_IO) return failure;
    // A board on its way out may still answer just after the failed transfer: it counts as there
    // only when it keeps answering for a second.
    for (int check = 0; check < 5; ++check) {
        if (check > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (port->answers(1000) != PELKO_OK) return PELKO_ERROR_LINK_LOST;
    }
    return failure;
}

namespace {

// A request's failure as a person reads it; the status name keeps it findable.
std::string failure_words(pelko_status status) {
    const char* words = status == PELKO_ERROR_LINK_LOST ? "the board went away"
                        : status == PELKO_ERROR_TIMEOUT ? "the board did not answer in time"
                        : status == PELKO_ERROR_STALL   ? "the board refused"
                        : status == PELKO_ERROR_IO      ? "the USB transfer failed"
                                                        : "the request failed";
    return std::string(words) + " (" + pelko_status_name(status) + ")";
}

} // namespace

pelko_status run_vendor_request(board_link* link, unsigned operation, const vendor_request& request,
                                std::vector<uint8_t>* reply, std::string* detail) {
    pelko_status status = link->port->control_in(request, link->timeouts.control_ms, reply);
    if (status != PELKO_OK) {
        reply->clear();
        status = confirm_link(link->port.get(), status);
        *detail = failure_words(status) + " during " + operation_name(operation);
        return status;
    }
    return check_vendor_reply(operation, reply->data(), reply->size(), detail);
}
