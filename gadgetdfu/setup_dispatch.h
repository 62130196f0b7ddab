// Control requests: takes a request's data stage first, sorts each SETUP by type, answers the
// standard and class requests (strings, configuration, interface, requests 32 and 34) and hands
// vendor requests on: the two OS descriptor requests to ms_os_descriptors, the rest to the vendor
// protocol. How a request ends on the controller file is control_reply's.
#pragma once

#include <linux/usb/ch9.h>

void handle_setup_request(int fd, const usb_ctrlrequest* setup);
