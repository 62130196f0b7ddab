// Placeholder until the probes land.
#include "probes.h"

void get_eMMC_size(char*) {}
size_t get_eMMC_properties(char* buffer) {
    buffer[0] = 0;
    return 1;
}
void read_serial(char*) {}
void set_led_ring(const char*, char*, int) {}
