/*
 * Builds the binary records that configure gadgetfs and holds the strings and descriptors the
 * board presents to the host. The compose functions fill a packed local record and copy it to the
 * caller's buffer, which write_config_record then hands to the kernel. init_endpoint_descriptors
 * has to run before either record is composed: the global endpoint descriptors are copied as they
 * stand at that moment, and would go out as zeros otherwise.
 */
#include "descriptors.h"

#include <endian.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pelko_protocol.h"

// Entries stand in id order from 1 without gaps, because set_serial_string finds its entry by id
// minus one. The null string marks the end of the table.
usb_string stringtab[] = {
    {STRINGID_MANUFACTURER, PELKO_MANUFACTURER_STRING},
    {STRINGID_PRODUCT, PELKO_PRODUCT_STRING},
    {STRINGID_SERIAL, "Pelko"}, // replaced by the SoC serial before the device is registered
    {STRINGID_CONFIG_HS, "High speed configuration"},
    {STRINGID_CONFIG_LS, "Low speed configuration"},
    {STRINGID_INTERFACE, "Custom interface"},
    {STRINGID_MAX, nullptr},
};
// 0x0409 is the USB language id for US English.
usb_gadget_strings strings = {0x0409, stringtab};

usb_endpoint_descriptor ep_descriptor_in;
usb_endpoint_descriptor ep_descriptor_out;

// Microsoft OS string descriptor: "MSFT100" and the vendor code.
// clang-format off
const uint8_t os_string_descriptor[OS_STRING_DESCRIPTOR_SIZE] = {
    OS_STRING_DESCRIPTOR_SIZE, USB_DT_STRING, 'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0,
    PELKO_OS_VENDOR_CODE, 0};
// clang-format on

// One speed's descriptors as gadgetfs expects them after the tag. Endpoints go out as their first
// USB_DT_ENDPOINT_SIZE bytes, without the audio fields of the in-memory structure.
struct __attribute__((packed)) config_set {
    // The order of the members is the order on the wire: configuration, interface, then its
    // endpoints. Packing keeps padding out of the record.
    usb_config_descriptor config;
    usb_interface_descriptor interface;
    uint8_t ep_in[USB_DT_ENDPOINT_SIZE];
    uint8_t ep_out[USB_DT_ENDPOINT_SIZE];
};

// The tag is read by gadgetfs as a CPU-order 32-bit number.
struct __attribute__((packed)) ep0_config_record {
    uint32_t tag; // 0
    config_set full_speed;
    config_set high_speed;
    usb_device_descriptor device;
};

struct __attribute__((packed)) ep_config_record {
    uint32_t tag; // 1
    uint8_t full_speed[USB_DT_ENDPOINT_SIZE];
    uint8_t high_speed[USB_DT_ENDPOINT_SIZE];
};

// The records are copied out as raw memory, so a change of layout has to fail the build. The sums
// are 9 + 9 + 7 + 7 = 32 for one speed, then 4 + 32 = 36 and 36 + 32 = 68 for the offsets, and 68
// + 18 = 86 for the whole record.
static_assert(sizeof(usb_config_descriptor) == USB_DT_CONFIG_SIZE);
static_assert(sizeof(usb_interface_descriptor) == USB_DT_INTERFACE_SIZE);
static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);
static_assert(sizeof(config_set) == 32); // wTotalLength
static_assert(offsetof(ep0_config_record, full_speed) == 4);
static_assert(offsetof(ep0_config_record, high_speed) == 36);
static_assert(offsetof(ep0_config_record, device) == 68);
static_assert(sizeof(ep0_config_record) == EP0_CONFIG_RECORD_SIZE);
static_assert(sizeof(ep_config_record) == EP_CONFIG_RECORD_SIZE);

static usb_endpoint_descriptor bulk_endpoint(uint8_t address) {
    usb_endpoint_descriptor ep{};
    ep.bLength = USB_DT_ENDPOINT_SIZE;
    ep.bDescriptorType = USB_DT_ENDPOINT;
    ep.bEndpointAddress = address;
    ep.bmAttributes = USB_ENDPOINT_XFER_BULK;
    ep.wMaxPacketSize = htole16(PELKO_BULK_MAX_PACKET); // at every speed, not 64 below high speed
    return ep;
}

void init_endpoint_descriptors() {
    ep_descriptor_in = bulk_endpoint(PELKO_EP_BULK_IN);
    ep_descriptor_out = bulk_endpoint(PELKO_EP_BULK_OUT);
}

void set_serial_string(const char* text) {
    // STRINGID_SERIAL is 3, so this changes the entry at index 2. The pointer is stored, not the
    // text.
    stringtab[STRINGID_SERIAL - 1].s = text;
}

static config_set make_config_set(uint8_t iConfiguration) {
    // Zeroed first, so fields not set below, such as the interface subclass and protocol, go out
    // as 0.
    config_set set{};
    set.config.bLength = USB_DT_CONFIG_SIZE;
    set.config.bDescriptorType = USB_DT_CONFIG;
    // The total covers the interface and endpoint descriptors as well as the configuration's own 9
    // bytes, and is little-endian as USB requires.
    set.config.wTotalLength = htole16(sizeof(config_set));
    set.config.bNumInterfaces = 1;
    set.config.bConfigurationValue = 1;
    set.config.iConfiguration = iConfiguration;
    // USB_CONFIG_ATT_ONE is the bit that the USB standard wants set in every configuration. The
    // board declares itself self-powered and accordingly asks for no bus current.
    set.config.bmAttributes = USB_CONFIG_ATT_ONE | USB_CONFIG_ATT_SELFPOWER;
    set.config.bMaxPower = 0;

    set.interface.bLength = USB_DT_INTERFACE_SIZE;
    set.interface.bDescriptorType = USB_DT_INTERFACE;
    set.interface.bInterfaceNumber = 0;
    set.interface.bAlternateSetting = 0;
    set.interface.bNumEndpoints = 2;
    set.interface.bInterfaceClass = PELKO_INTERFACE_CLASS;
    set.interface.iInterface = STRINGID_INTERFACE;

    // The size is that of the 7-byte destination; the size of the source structure would run over
    // into the next member.
    memcpy(set.ep_in, &ep_descriptor_in, sizeof set.ep_in);
    memcpy(set.ep_out, &ep_descriptor_out, sizeof set.ep_out);
    return set;
}

size_t compose_ep0_config_record(uint8_t* out, uint16_t product_id) {
    ep0_config_record record{};
    record.tag = 0;
    record.full_speed = make_config_set(STRINGID_CONFIG_LS);
    record.high_speed = make_config_set(STRINGID_CONFIG_HS);

    usb_device_descriptor& device = record.device;
    device.bLength = USB_DT_DEVICE_SIZE;
    device.bDescriptorType = USB_DT_DEVICE;
    device.bcdUSB = 0; // gadgetfs fills in the version it speaks
    device.bDeviceClass = USB_CLASS_VENDOR_SPEC;
    device.bMaxPacketSize0 = 64;
    device.idVendor = htole16(PELKO_VENDOR_ID);
    device.idProduct = htole16(product_id);
    device.bcdDevice = htole16(0x0002);
    device.iManufacturer = STRINGID_MANUFACTURER;
    device.iProduct = STRINGID_PRODUCT;
    device.iSerialNumber = STRINGID_SERIAL;
    device.bNumConfigurations = 1;

    // The caller's buffer must hold at least EP0_CONFIG_RECORD_SIZE bytes; nothing here checks it.
    // A byte copy also means the buffer needs no particular alignment.
    memcpy(out, &record, sizeof record);
    return sizeof record;
}

size_t compose_ep_config_record(uint8_t* out, const usb_endpoint_descriptor& ep) {
    ep_config_record record{};
    record.tag = 1;
    // Both speeds get the same descriptor, and so the same packet size. With the tag that makes 4
    // + 7 + 7 = 18 bytes.
    memcpy(record.full_speed, &ep, sizeof record.full_speed);
    memcpy(record.high_speed, &ep, sizeof record.high_speed);
    memcpy(out, &record, sizeof record);
    return sizeof record;
}

bool write_config_record(int fd, const uint8_t* record, size_t size) {
    ssize_t written = write(fd, record, size);
    // A short write counts as failure and the rest is not sent after it, since gadgetfs takes a
    // record whole from one write.
    if (written == static_cast<ssize_t>(size)) return true;
    fprintf(stderr, "Write error %d (%m)\n", static_cast<int>(written));
    return false;
}
