// Placeholder until start-up lands.
#include "startup.h"

char sernum[17];
int GrabSocSerial(char*) { return -1; }
int open_controller(uint16_t*) { return -1; }
int run_gadget() { return 1; }
