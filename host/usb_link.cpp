/*
 * Finds the attached boards through libusb, opens one by its bus-port path and runs vendor control
 * requests on it. find_boards and open_board both start a context, list the devices and keep those
 * that pass is_board. find_boards ends its context before it returns, while open_board leaves
 * context and handle in the link until close_board. Requests need a link that open_board filled,
 * and a failed transfer goes through confirm_link, which asks the device whether it still answers.
 */
#include "usb_link.h"

#include <libusb.h>

#include <algorithm>
#include <memory>

namespace {

bool is_board_product(uint16_t product_id) {
    return product_id == PELKO_PRODUCT_ID_1000480000 || product_id == PELKO_PRODUCT_ID_FE980000;
}

// The number of the first vendor-class interface, or -1.
int vendor_interface_number(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    // A device that is not configured has no active configuration, so its first one is read
    // instead. The second call runs when the first failed, so there is one descriptor to free.
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
        return -1;
    int number = -1;
    // The inner loop runs on after a match, which changes nothing: the alternate settings of an
    // interface share its number.
    for (int i = 0; i < config->bNumInterfaces && number < 0; ++i)
        for (int a = 0; a < config->interface[i].num_altsetting; ++a)
            if (config->interface[i].altsetting[a].bInterfaceClass == PELKO_INTERFACE_CLASS)
                number = config->interface[i].altsetting[a].bInterfaceNumber;
    libusb_free_config_descriptor(config);
    return number;
}

// The ids are compared first, so configuration descriptors are read just for devices that carry a
// board's ids.
bool is_board(libusb_device* device) {
    libusb_device_descriptor descriptor;
    return libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
           descriptor.idVendor == PELKO_VENDOR_ID && is_board_product(descriptor.idProduct) &&
           vendor_interface_number(device) >= 0;
}

// Bus 1 with ports 1 and 2 gives "1-1.2". A device without port numbers, such as a root hub, gives
// the bare "1-".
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

// Index 0 means that the device has no such string. That case, a failed read and an empty string
// all come back as an empty string.
std::string string_descriptor(libusb_device_handle* handle, uint8_t index) {
    unsigned char text[256];
    int length = index ? libusb_get_string_descriptor_ascii(handle, index, text, sizeof text - 1) : 0;
    return length > 0 ? std::string(reinterpret_cast<char*>(text), size_t(length)) : std::string();
}

board_record describe_device(libusb_device* device) {
    libusb_device_descriptor descriptor;
    libusb_get_device_descriptor(device, &descriptor);
    board_record board{libusb_get_bus_number(device),
                       port_path(device),
                       descriptor.idProduct,
                       speed_name(libusb_get_device_speed(device)),
                       PELKO_OK,
                       {},
                       {}};
    libusb_device_handle* handle = nullptr;
    // A board that cannot be opened is still returned: access says why, and serial and product
    // stay empty.
    board.access = pelko_status_from_libusb(libusb_open(device, &handle));
    if (board.access != PELKO_OK) return board;
    board.serial = string_descriptor(handle, descriptor.iSerialNumber);
    board.product = string_descriptor(handle, descriptor.iProduct);
    libusb_close(handle);
    return board;
}

struct device_list_deleter {
    // The 1 also drops the list's reference on each device, so a device pointer taken from the
    // list must not outlive it unless something else, such as an open handle, holds a reference.
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using device_list = std::unique_ptr<libusb_device*, device_list_deleter>;

pelko_status list_devices(libusb_context* context, device_list* list, std::string* detail) {
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0) {
        *detail = std::string("listing USB devices: ") + libusb_error_name(int(count));
        return pelko_status_from_libusb(int(count));
    }
    list->reset(devices);
    return PELKO_OK;
}

pelko_status make_context(libusb_context** context, std::string* detail) {
    int result = libusb_init(context);
    if (result == LIBUSB_SUCCESS) return PELKO_OK;
    *detail = std::string("starting libusb: ") + libusb_error_name(result);
    return pelko_status_from_libusb(result);
}

} // namespace

pelko_status find_boards(std::vector<board_record>* boards, std::string* detail) {
    boards->clear();
    libusb_context* context = nullptr;
    pelko_status status = make_context(&context, detail);
    if (status != PELKO_OK) return status;
    device_list devices;
    status = list_devices(context, &devices, detail);
    // The status is tested before *device because devices is null when listing failed. A null
    // entry ends the list.
    for (libusb_device** device = devices.get(); status == PELKO_OK && *device; ++device)
        if (is_board(*device)) boards->push_back(describe_device(*device));
    // The list goes before its context, since its devices belong to that context.
    devices.reset();
    libusb_exit(context);
    // Buses compare as numbers, so bus 2 comes before bus 10. Within a bus the paths compare as
    // text.
    std::sort(boards->begin(), boards->end(), [](const board_record& a, const board_record& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.path < b.path;
    });
    return status;
}

pelko_status open_board(const std::string& path, const link_timeouts& timeouts, board_link* link,
                        std::string* detail) {
    *link = {nullptr, nullptr, timeouts};
    pelko_status status = make_context(&link->context, detail);
    if (status != PELKO_OK) return status;
    device_list devices;
    status = list_devices(link->context, &devices, detail);
    libusb_device* found = nullptr;
    // found is borrowed from the list, so devices must live until libusb_open has taken its own
    // reference.
    for (libusb_device** device = devices.get(); status == PELKO_OK && *device && !found; ++device)
        if (is_board(*device) && port_path(*device) == path) found = *device;
    int interface_number = found ? vendor_interface_number(found) : -1;
    // The status test keeps a listing failure and its detail from being replaced by "no board".
    if (status == PELKO_OK && !found) {
        *detail = "no board at " + path;
        status = PELKO_ERROR_NO_BOARD;
    }
    if (status == PELKO_OK) {
        int result = libusb_open(found, &link->handle);
        if (result == LIBUSB_SUCCESS) {
            // This must precede the claim, which then detaches a kernel driver bound to the
            // interface. Its result is not checked, as some platforms do not support it; the claim
            // decides.
            libusb_set_auto_detach_kernel_driver(link->handle, 1);
            result = libusb_claim_interface(link->handle, interface_number);
        }
        if (result != LIBUSB_SUCCESS) {
            *detail = "opening " + path + ": " + libusb_error_name(result);
            status = pelko_status_from_libusb(result);
        }
    }
    devices.reset();
    // Also cleans up after a partial opening, such as a handle whose claim failed. The list is
    // already freed, as close_board ends the context.
    if (status != PELKO_OK) close_board(link);
    return status;
}

// The handle must close before its context ends. The null tests and resets let this take a
// half-opened link, or the same link twice.
void close_board(board_link* link) {
    if (link->handle) libusb_close(link->handle); // gives back the claimed interface
    if (link->context) libusb_exit(link->context);
    link->handle = nullptr;
    link->context = nullptr;
}

pelko_status confirm_link(board_link* link, pelko_status failure) {
    if (failure != PELKO_ERROR_IO) return failure;
    uint8_t status[2];
    // The standard status reply is two bytes; a short reply, an error or a second without an
    // answer counts as a lost link.
    int result = libusb_control_transfer(link->handle, 0x80 /* IN, standard, device */,
                                         LIBUSB_REQUEST_GET_STATUS, 0, 0, status, sizeof status, 1000);
    return result == int(sizeof status) ? failure : PELKO_ERROR_LINK_LOST;
}

pelko_status run_vendor_request(board_link* link, unsigned operation, const vendor_request& request,
                                std::vector<uint8_t>* reply, std::string* detail) {
    // libusb writes straight into the vector, so it needs its full wLength beforehand. operation
    // must be one that orlix_operation_name knows, since the error text is built from that name.
    reply->assign(request.wLength, 0);
    int result =
        libusb_control_transfer(link->handle, request.bmRequestType, request.bRequest, request.wValue,
                                request.wIndex, reply->data(), request.wLength, link->timeouts.control_ms);
    if (result < 0) {
        reply->clear();
        *detail = std::string(orlix_operation_name(operation)) + ": " + libusb_error_name(result);
        return confirm_link(link, pelko_status_from_libusb(result));
    }
    // Cuts the buffer to the bytes that came, so the check sees a short reply's real length
    // instead of zero padding.
    reply->resize(size_t(result));
    return check_vendor_reply(operation, reply->data(), reply->size(), detail);
}
