// How a control request ends on the controller file. A host-to-device request with a data stage
// has that stage taken first; gadgetfs has then finished it on the bus, so no reply, stall or ack
// follows. Every other request ends with exactly one of them, as its direction allows.
#pragma once

#include <linux/usb/ch9.h>
#include <sys/types.h>

#include <cstddef>

// Host-to-device with wLength > 0: gadgetfs runs the data stage itself and cannot stall it.
bool has_data_stage(const usb_ctrlrequest* setup);

// While set, the request in hand was already ended (acknowledged before the daemon saw it): its
// reply, stall or ack make no transfer. The event loop sets it around serving such a request.
void set_request_already_ended(bool ended);

// Reads the data stage of `setup` (at most DATA_STAGE_BUFFER bytes; gadgetfs drops the rest) and
// logs it. False, after logging, when it did not come: the request is then dropped.
bool take_data_stage(int fd, const usb_ctrlrequest* setup);
inline constexpr size_t DATA_STAGE_BUFFER = 4096;

// Logs "Stalled" and makes the zero-length transfer opposite to the request's direction. A request
// whose data stage was taken, or that was already ended, cannot be stalled any more: that is logged
// instead, with no transfer.
void stall(int fd, const usb_ctrlrequest* setup);

// Zero-length read: the status stage of a host-to-device request without data (for a device-to-host
// request it is the stall). Nothing for a request whose data stage was taken or that was ended.
void ack(int fd, const usb_ctrlrequest* setup);

// Writes the reply (gadgetfs cuts it to wLength). A host-to-device request without data stage gets
// the write all the same, which gadgetfs turns into a stall. For one whose data stage was taken, or
// that was already ended, nothing is written: -1 with errno EPIPE.
ssize_t send_reply(int fd, const usb_ctrlrequest* setup, const void* reply, size_t length);
