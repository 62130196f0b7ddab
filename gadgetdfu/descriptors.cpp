// Placeholder until the descriptor set lands.
#include "descriptors.h"

usb_string stringtab[] = {{0, nullptr}};
usb_gadget_strings strings = {0x0409, stringtab};
usb_endpoint_descriptor ep_descriptor_in;
usb_endpoint_descriptor ep_descriptor_out;
const uint8_t os_string_descriptor[OS_STRING_DESCRIPTOR_SIZE] = {};
void init_endpoint_descriptors() {}
void set_serial_string(const char*) {}
size_t compose_ep0_config_record(uint8_t*, uint16_t) { return 0; }
size_t compose_ep_config_record(uint8_t*, const usb_endpoint_descriptor&) { return 0; }
