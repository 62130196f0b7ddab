// Placeholder until the event loop lands.
#include "event_loop.h"

void handle_event(int, const usb_gadgetfs_event*) {}
void handle_ep0(int) {}
