/*
 * Answers two control requests with fixed binary descriptors. serve_ms_os_descriptor matches the
 * setup packet, has the matching make function build a fresh descriptor on the stack, and passes
 * it to send_cut, which shortens it to what the host asked for and logs the result. The packed
 * structs are the byte layout sent to the host, so multi-byte fields are stored little-endian and
 * the static assertions pin offsets and sizes. No state is kept between requests.
 */
#include "ms_os_descriptors.h"

#include <endian.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "control_reply.h"
#include "pelko_protocol.h"

static constexpr uint16_t OS_DESCRIPTOR_VERSION = 0x0100;
static constexpr uint32_t REG_MULTI_SZ = 7;
static constexpr char GUID_PROPERTY_NAME[] = "DeviceInterfaceGUIDs";

struct __attribute__((packed)) compat_id_header {
    uint32_t dwLength;
    uint16_t bcdVersion;
    uint16_t wIndex;
    uint8_t bCount;
    uint8_t reserved[7];
};

struct __attribute__((packed)) compat_id_function {
    uint8_t bFirstInterfaceNumber;
    uint8_t reserved_one; // 1, as the layout prescribes
    char compatibleID[8];
    char subCompatibleID[8];
    uint8_t reserved[6];
};

struct __attribute__((packed)) compat_id_descriptor {
    compat_id_header header;
    compat_id_function function;
};

// Packing matters here: the fields take 10 bytes, but the 4-byte alignment of dwLength would
// otherwise pad the struct to 12 and shift the property behind it.
struct __attribute__((packed)) properties_header {
    uint32_t dwLength;
    uint16_t bcdVersion;
    uint16_t wIndex;
    uint16_t wCount;
};

// Name and data in UTF-16LE with their NULs; the data is a multi-string of one GUID, closed by a
// second NUL.
struct __attribute__((packed)) guid_property {
    uint32_t dwSize;
    uint32_t dwPropertyDataType;
    uint16_t wPropertyNameLength;
    uint8_t bPropertyName[2 * sizeof GUID_PROPERTY_NAME];
    uint32_t dwPropertyDataLength;
    // The extra 1 makes room for the second NUL: 2 * (39 + 1) = 80 bytes for a 38-character GUID
    // and its own NUL.
    uint8_t bPropertyData[2 * (sizeof PELKO_DEVICE_INTERFACE_GUID + 1)];
};

struct __attribute__((packed)) properties_descriptor {
    properties_header header;
    guid_property property;
};

// The headers are what Windows asks for first, to learn the whole length.
static_assert(sizeof(compat_id_header) == 16);
static_assert(sizeof(compat_id_function) == 24);
static_assert(offsetof(compat_id_descriptor, function) == 16);
static_assert(offsetof(compat_id_descriptor, function.compatibleID) == 18);
static_assert(offsetof(compat_id_descriptor, function.subCompatibleID) == 26);
static_assert(sizeof(compat_id_descriptor) == 40);
static_assert(sizeof PELKO_OS_COMPATIBLE_ID <= sizeof compat_id_function::compatibleID);
static_assert(sizeof(properties_header) == 10);
static_assert(offsetof(properties_descriptor, property) == 10);
static_assert(offsetof(properties_descriptor, property.bPropertyName) == 20);
static_assert(offsetof(properties_descriptor, property.dwPropertyDataLength) == 62);
static_assert(offsetof(properties_descriptor, property.bPropertyData) == 66);
static_assert(sizeof(properties_descriptor) == 146);
static_assert(sizeof(properties_descriptor) <= PELKO_CONTROL_WLENGTH_MAX);

// ASCII text as UTF-16LE; what `out` holds beyond it stays zero.
template <size_t N, size_t M> static void put_utf16le(uint8_t (&out)[M], const char (&text)[N]) {
    // N counts the text's NUL, so the terminator must fit as well.
    static_assert(2 * N <= M);
    // Writes the low bytes only; the high bytes are zero because the caller zero-initialised the
    // struct. For the GUID, N is 39 and M is 80: bytes 78 and 79 stay untouched and form the
    // closing NUL.
    for (size_t i = 0; i < N; i++)
        out[2 * i] = static_cast<uint8_t>(text[i]);
}

static compat_id_descriptor make_compat_id() {
    // Zero-initialising fills the reserved bytes, the empty subCompatibleID and the padding behind
    // a short compatibleID.
    compat_id_descriptor d{};
    d.header.dwLength = htole32(sizeof d);
    d.header.bcdVersion = htole16(OS_DESCRIPTOR_VERSION);
    d.header.wIndex = htole16(PELKO_OS_COMPAT_ID_INDEX);
    d.header.bCount = 1;
    d.function.bFirstInterfaceNumber = 0;
    d.function.reserved_one = 1;
    // Leaves out the string's NUL: the field is fixed at 8 bytes and padded with the zeros already
    // there.
    std::copy_n(PELKO_OS_COMPATIBLE_ID, sizeof PELKO_OS_COMPATIBLE_ID - 1, d.function.compatibleID);
    return d;
}

static properties_descriptor make_properties() {
    properties_descriptor d{};
    d.header.dwLength = htole32(sizeof d);
    d.header.bcdVersion = htole16(OS_DESCRIPTOR_VERSION);
    d.header.wIndex = htole16(PELKO_OS_PROPERTIES_INDEX);
    d.header.wCount = htole16(1);
    guid_property& p = d.property;
    // Counts the property section alone, 136 bytes, while the header's dwLength covers all 146.
    p.dwSize = htole32(sizeof p);
    p.dwPropertyDataType = htole32(REG_MULTI_SZ);
    p.wPropertyNameLength = htole16(sizeof p.bPropertyName);
    put_utf16le(p.bPropertyName, GUID_PROPERTY_NAME);
    p.dwPropertyDataLength = htole32(sizeof p.bPropertyData);
    put_utf16le(p.bPropertyData, PELKO_DEVICE_INTERFACE_GUID);
    return d;
}

// Windows asks for the header alone first, then for the whole length it read there.
static void send_cut(int fd, const usb_ctrlrequest* setup, const char* name, const void* descriptor,
                     size_t size) {
    // A wLength of 16 sends just the compat ID header, whose dwLength still says 40; a wLength
    // above the size sends the descriptor once, without padding.
    size_t length = std::min<size_t>(le16toh(setup->wLength), size);
    ssize_t written = send_reply(fd, setup, descriptor, length);
    fprintf(stderr, "%s write result= [%d]\n", name, static_cast<int>(written));
}

bool serve_ms_os_descriptor(int fd, const usb_ctrlrequest* setup) {
    if (setup->bRequest != PELKO_OS_VENDOR_CODE || le16toh(setup->wValue) != 0) return false;
    const uint16_t index = le16toh(setup->wIndex);
    if (setup->bRequestType == PELKO_OS_COMPAT_ID_REQUEST_TYPE && index == PELKO_OS_COMPAT_ID_INDEX) {
        const compat_id_descriptor d = make_compat_id();
        send_cut(fd, setup, "Extended compat ID", &d, sizeof d);
        // True means the request was recognised and a reply attempted; a failed write shows up
        // only in the log line.
        return true;
    }
    if (setup->bRequestType == PELKO_OS_PROPERTIES_REQUEST_TYPE && index == PELKO_OS_PROPERTIES_INDEX) {
        const properties_descriptor d = make_properties();
        send_cut(fd, setup, "Extended properties", &d, sizeof d);
        return true;
    }
    return false;
}
