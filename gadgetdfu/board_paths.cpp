#include "board_paths.h"

board_paths_t board_paths = {
    "/proc/cpuinfo",
    "/dev/gadget/1000480000.usb",
    "/dev/gadget/fe980000.usb",
    "/dev/gadget/ep1in",
    "/dev/gadget/ep1out",
    "/tmp/firmware",
    "/dev/mmcblk0",
    "mmc extcsd read /dev/mmcblk0 | grep EXT_CSD",
    "/usr/sbin/pelko-bridge-cli --baud 115200 --port /dev/ttyAMA1 get_serial",
    "/usr/sbin/pelko-bridge-cli --baud 115200 --port /dev/ttyAMA1 set_ledring %s",
    "reboot",
    "shutdown",
    // The host gives a control request 10 s, the board's command included, and the tools answer in
    // well under a second (one serial exchange, one register read). Half of the host's time leaves
    // the other half for a loaded board to start the shell and send the reply.
    5000,
};
