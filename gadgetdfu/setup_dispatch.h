// Control requests: takes a request's data stage first, sorts each SETUP by type, answers the
// standard and class requests (strings, configuration, interface, requests 32 and 34) and hands
// vendor requests on. How a request ends on the controller file is control_reply's.
#pragma once

#include <linux/usb/ch9.h>

void handle_setup_request(int fd, const usb_ctrlrequest* setup);

// Opens and configures the two bulk endpoint files (board_paths.ep_in, then ep_out). 0 when both are
// open and configured, their descriptors stored; otherwise, after logging why, it closes what it
// opened, stores -1 in both and returns -1, so no worker is ever started on a half-made pair.
int init_ep(int* fd_in, int* fd_out);
