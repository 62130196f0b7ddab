// Control requests: sorts each SETUP by type, answers the standard and class requests (strings,
// configuration, interface, requests 32 and 34), hands vendor requests on, and defines the two ways a
// request ends without data: stall and ack.
#pragma once

#include <linux/usb/ch9.h>

void handle_setup_request(int fd, const usb_ctrlrequest* setup);

// Logs "Stalled" and makes the zero-length transfer opposite to the request's direction.
void stall(int fd, const usb_ctrlrequest* setup);

// Zero-length read: the status stage of a host-to-device request without data.
void ack(int fd);
