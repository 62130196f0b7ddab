// Another device with the board's USB ids, a vendor-class interface with two bulk endpoints and its own
// strings (other-device in the board image): pelkodfu lists it apart, never chooses it, and a station
// never serves it.
#include "board_support.h"

namespace {

class OtherDevice : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(0, shell("other-device up")) << "the stand-in did not come up";
        const std::string found = shell_output("grep -l 2711 /sys/bus/usb/devices/*/idProduct");
        path_ = found.substr(found.find("devices/") + 8);
        path_ = path_.substr(0, path_.find('/'));
    }
    void TearDown() override {
        EXPECT_EQ(0, shell("other-device down"));
        BoardTest::TearDown();
    }
    std::string path_;
};

TEST_F(OtherDevice, IsListedApartAndNeverChosen) {
    const std::string list = shell_output("pelkodfu list");
    EXPECT_EQ(list, "No board attached.\nNot a service-link device: " + path_ + " (0x0a5c:2711)\n");
    const std::string json = shell_output("pelkodfu --json list");
    EXPECT_EQ(json, "{\"ok\":true,\"boards\":[],\"other_devices\":[{\"path\":\"" + path_ +
                        "\",\"product_id\":\"0x2711\"}]}\n");
    // No board: the exit code of "no board" (3), whichever way the device is named or waited for.
    const std::string commands[] = {"info", "reboot", "--path " + path_ + " info",
                                    "--wait=2 write /etc/board/serial"};
    for (const std::string& command : commands)
        EXPECT_EQ(3, shell("pelkodfu " + command + " > /dev/null 2>&1")) << command;

    // A station running while the device is attached serves nothing.
    std::string output = shell_output("pelkodfu station /etc/board/serial 2>&1 & tool=$!; sleep 3; kill "
                                      "-TERM $tool; wait $tool; echo exit $?");
    EXPECT_NE(output.find("0 boards: 0 ok, 0 failed, 0 interrupted"), std::string::npos) << output;
    EXPECT_NE(output.find("exit 143"), std::string::npos) << output;
}

} // namespace
