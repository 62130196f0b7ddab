// The fixed paths and command lines the daemon works with on the board, and the time its probes give
// a command. The daemon takes no options: these are the built-in values, and only the unit tests
// point them elsewhere.
#pragma once

struct board_paths_t {
    const char* cpuinfo;
    const char* controller_primary;   // product id 0x2712
    const char* controller_secondary; // product id 0x2711
    const char* ep_in;
    const char* ep_out;
    const char* firmware;
    const char* mmc_device;
    const char* emmc_command;
    const char* bridge_serial_command;
    const char* bridge_led_command; // printf template, %s is the animation name
    const char* reboot_command;
    const char* shutdown_command;
    int probe_limit_ms; // how long a probe's command may run before it is ended
};

extern board_paths_t board_paths;
