// The vendor command protocol: decodes the operation from bRequest, runs it (probes, firmware
// channel, reboot, shutdown) and answers with the operation's reply record.
#pragma once

#include <linux/usb/ch9.h>

void handle_vendor_request(int fd, const usb_ctrlrequest* setup);
