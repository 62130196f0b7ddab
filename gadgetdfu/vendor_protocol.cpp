// Placeholder until the vendor protocol lands: every vendor request is stalled.
#include "vendor_protocol.h"

#include "setup_dispatch.h"

void handle_vendor_request(int fd, const usb_ctrlrequest* setup) { stall(fd, setup); }
