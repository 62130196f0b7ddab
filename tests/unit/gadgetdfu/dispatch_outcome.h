// One request through the dispatcher, seen as a test states it: the daemon's two log streams and the
// controller file's transfers in ep0_transfers' text form.
#pragma once

#include <string>

#include "capture_output.h"
#include "ep0_transfers.h"
#include "setup_dispatch.h"

struct dispatch_outcome {
    std::string out, err, transfers;
};

inline dispatch_outcome dispatch(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length) {
    usb_ctrlrequest setup{type, request, value, index, length};
    reset_fake_ep0();
    output_capture capture;
    handle_setup_request(3, &setup);
    captured_output log = capture.finish();
    return {log.out, log.err, ep0_transfers()};
}
