// The OS descriptors behind the vendor code that the OS string descriptor announces: the extended
// compat ID (compatible ID "WINUSB") and the extended properties (the device interface GUID), by
// which Windows binds its generic driver to the board. Constant data; main thread only.
#pragma once

#include <linux/usb/ch9.h>

// Answers `setup` when it asks for one of the two descriptors (vendor code, exact request type and
// wIndex, wValue 0: interface 0, page 0), cut to wLength, and logs the write. False, with nothing
// done, for every other request: those stay the vendor protocol's.
bool serve_ms_os_descriptor(int fd, const usb_ctrlrequest* setup);
