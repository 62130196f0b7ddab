// Other devices with the board's USB ids (other-device in the board image): one whose interface differs
// (bulk 0x02 for 0x01), and one with the service link's very interface whose product string differs.
// pelkodfu lists each apart, never chooses it, and a station never serves it nor sends it a request.
#include "board_support.h"

namespace {

struct other_device {
    const char* shape; // other-device's argument
    const char* product_id;
    bool records_requests; // its control requests, in /run/other-device.events (event type 4)
};

class OtherDevice : public BoardTest, public ::testing::WithParamInterface<other_device> {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        ASSERT_EQ(0, shell(std::string("other-device up ") + GetParam().shape))
            << "the stand-in did not come up";
        const std::string found = shell_output(std::string("grep -l ") + GetParam().product_id +
                                               " /sys/bus/usb/devices/*/idProduct");
        path_ = found.substr(found.find("devices/") + 8);
        path_ = path_.substr(0, path_.find('/'));
    }
    void TearDown() override {
        EXPECT_EQ(0, shell("other-device down"));
        shell("rm -f /root/station.log");
        BoardTest::TearDown();
    }
    std::string path_;
};

TEST_P(OtherDevice, IsListedApartAndNeverChosen) {
    const std::string id = std::string("0x0a5c:") + GetParam().product_id;
    const std::string list = shell_output("pelkodfu list");
    EXPECT_EQ(list, "No board attached.\nNot a service-link device: " + path_ + " (" + id + ")\n");
    const std::string json = shell_output("pelkodfu --json list");
    EXPECT_EQ(json, "{\"schema\":2,\"boards\":[],\"other_devices\":[{\"path\":\"" + path_ +
                        "\",\"product_id\":" + std::to_string(std::stoi(GetParam().product_id, nullptr, 16)) +
                        ",\"product_id_hex\":\"0x" + GetParam().product_id + "\"}]}\n");
    // No board: the exit code of "no board" (3), whichever way the device is named or waited for.
    const std::string commands[] = {"info", "reboot", "--path " + path_ + " info",
                                    "--wait=2 write /etc/board/serial"};
    for (const std::string& command : commands)
        EXPECT_EQ(3, shell("pelkodfu " + command + " > /dev/null 2>&1")) << command;

    // A station running while the device is attached serves nothing and logs nothing; stopped, it
    // exits as its (no) boards came out.
    std::string output = shell_output("pelkodfu station /etc/board/serial --log /root/station.log 2>&1 & "
                                      "tool=$!; sleep 3; kill -TERM $tool; wait $tool; echo exit $?");
    EXPECT_NE(output.find("0 boards: 0 ok, 0 failed, 0 interrupted"), std::string::npos) << output;
    EXPECT_NE(output.find("exit 0"), std::string::npos) << output;
    EXPECT_EQ(0u, read_file("/root/station.log").size());

    // The device that only its strings tell apart: it was enabled (configured by the host), and no
    // control request of any command above reached it.
    if (GetParam().records_requests) {
        const std::string types =
            "\n" + shell_output("od -An -v -tu1 -w12 /run/other-device.events | awk '{print $9}'");
        EXPECT_NE(types.find("\n2\n"), std::string::npos) << "the function was never enabled:" << types;
        EXPECT_EQ(types.find("\n4\n"), std::string::npos) << "a control request reached it:" << types;
    }
}

INSTANTIATE_TEST_SUITE_P(Board, OtherDevice,
                         ::testing::Values(other_device{"loader", "2711", false},
                                           other_device{"service-shape", "2712", true}),
                         [](const auto& test) {
                             return std::string(test.param.shape) == "loader" ? "OtherInterface"
                                                                              : "OtherStrings";
                         });

} // namespace
