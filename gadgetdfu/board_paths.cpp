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
};
