// The host tool pelkodfu against the board, as an engineer runs it: every command, and a failure
// that the tool must report rather than hide.
#include "board_support.h"

namespace {

class HostTool : public BoardTest {};

TEST_F(HostTool, EveryCommandReachesTheBoard) {
    start_board();
    std::string list = shell_output("pelkodfu --json list");
    EXPECT_NE(std::string::npos, list.find("\"serial\":\"" + board_soc_serial().substr(8) + "\"")) << list;
    EXPECT_NE(std::string::npos, list.find("\"product_id\":\"0x2712\"")) << list;
    std::string info = shell_output("pelkodfu --json info");
    EXPECT_NE(std::string::npos, info.find("\"version\":\"v1.4\"")) << info;
    EXPECT_NE(std::string::npos, info.find("\"emmc_health_raw\":\"0x010x020x01\"")) << info;
    EXPECT_NE(std::string::npos, info.find("PBX-2306-0415-7731")) << info;
    std::string led = shell_output("pelkodfu led rotate-orange");
    EXPECT_NE(std::string::npos, led.find("ledring rotate_orange ok")) << led;

    const auto image = random_bytes(3 * 1048576 + 5, 21);
    write_file("/root/image", image);
    EXPECT_EQ(0, shell("pelkodfu write /root/image"));
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)));
    EXPECT_EQ(0, shell("pelkodfu verify /root/image"));
    EXPECT_EQ(0, shell("pelkodfu read /root/back --length 0x123457"));
    EXPECT_EQ("", describe_difference({image.begin(), image.begin() + 0x123457}, read_file("/root/back")));
    EXPECT_EQ(0, shell("pelkodfu read /root/whole"));
    EXPECT_EQ("", describe_difference(image, read_file("/root/whole")));

    EXPECT_EQ(0, shell("pelkodfu reboot"));
    EXPECT_EQ(0, shell("pelkodfu shutdown"));
    const std::vector<std::string> expected = {"mmc extcsd read /dev/mmcblk0", BRIDGE_CALL + "get_serial",
                                               BRIDGE_CALL + "set_ledring rotate_orange", "reboot ",
                                               "shutdown "};
    EXPECT_EQ(expected, wait_standin_calls(expected.size()));
    EXPECT_TRUE(daemon_running());
}

// The board answers an upload alike whether or not it could open its image: only the read-back
// tells, and the tool must fail on it.
TEST_F(HostTool, WriteFailsWhenTheBoardHasNoImage) {
    start_board();
    ASSERT_EQ(0, shell("rm /tmp/firmware"));
    write_file("/root/image", random_bytes(100000, 22));
    EXPECT_NE(0, shell("pelkodfu --bulk-timeout 3000 write /root/image"));
    EXPECT_NE(std::string::npos, daemon_stderr().find("Opening blockdevice for writing... \n"));
}

TEST_F(HostTool, FailsWithoutABoard) {
    EXPECT_NE(0, shell("pelkodfu info"));
    EXPECT_NE(0, shell("pelkodfu write /etc/board/serial"));
}

} // namespace
