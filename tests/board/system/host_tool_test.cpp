// The host tool pelkodfu against the board, as an engineer runs it: every command, the exit code of
// each failure the tool must tell apart, and the board's own texts reaching the terminal escaped.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "board_support.h"

namespace {

constexpr size_t MiB = 1048576;

class HostTool : public BoardTest {
  protected:
    // Runs a pelkodfu command line; its exit status, and standard output and error in *output.
    int pelkodfu(const std::string& arguments, std::string* output) {
        int status = shell("pelkodfu " + arguments + " > /root/pelkodfu.out 2>&1");
        const auto bytes = read_file("/root/pelkodfu.out");
        output->assign(bytes.begin(), bytes.end());
        return status;
    }
    // Runs a pelkodfu command line while `during` acts on the board once its download is under way.
    template <typename Action> int pelkodfu_during_download(const std::string& arguments, Action during) {
        std::atomic<int> status{-1};
        std::thread tool([&] { status = shell("pelkodfu " + arguments + " > /root/pelkodfu.out 2>&1"); });
        EXPECT_TRUE(wait_stdout_count("write 512000 bytes to usb", 2, 30000)) << "the download did not start";
        during();
        tool.join();
        return status;
    }
};

// Every byte printable ASCII or a line end: nothing that a terminal acts on, valid UTF-8 JSON.
::testing::AssertionResult plain_text(const std::string& output) {
    for (unsigned char c : output)
        if ((c < 0x20 || c >= 0x7F) && c != '\n')
            return ::testing::AssertionFailure() << "byte " << unsigned(c) << " in: " << output;
    return ::testing::AssertionSuccess();
}

TEST_F(HostTool, EveryCommandReachesTheBoard) {
    start_board();
    std::string list = shell_output("pelkodfu --json list");
    EXPECT_NE(std::string::npos, list.find("\"serial\":\"" + board_soc_serial().substr(8) + "\"")) << list;
    EXPECT_NE(std::string::npos, list.find("\"product_id\":10002,\"product_id_hex\":\"0x2712\"")) << list;
    std::string info = shell_output("pelkodfu --json info");
    EXPECT_NE(std::string::npos, info.find("\"board_version\":\"v1.4\"")) << info;
    EXPECT_NE(std::string::npos, info.find("\"emmc_life_a\":1,\"emmc_life_b\":2,\"emmc_pre_eol\":1,"))
        << info;
    EXPECT_NE(std::string::npos, info.find("\"emmc_health_raw\":\"0x01 0x02 0x01\"")) << info;
    EXPECT_NE(std::string::npos, info.find("PBX-2306-0415-7731")) << info;
    std::string led = shell_output("pelkodfu led rotate-orange");
    EXPECT_NE(std::string::npos, led.find("ledring rotate_orange ok")) << led;

    const auto image = random_bytes(3 * MiB + 5, 21);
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
    // info, write and verify each read the board's description (eMMC health, bridge serial) once.
    const std::string mmc = "mmc extcsd read /dev/mmcblk0", serial = BRIDGE_CALL + "get_serial";
    const std::vector<std::string> expected = {mmc,    serial,    BRIDGE_CALL + "set_ledring rotate_orange",
                                               mmc,    serial,    mmc,
                                               serial, "reboot ", "shutdown "};
    EXPECT_EQ(expected, wait_standin_calls(expected.size()));
    EXPECT_TRUE(daemon_running());
}

// -v traces each request and transfer on standard error; --json gives sizes and rates as numbers.
TEST_F(HostTool, VerboseTracesRequestsAndTransfers) {
    start_board();
    write_file("/root/image", random_bytes(MiB, 25));
    std::string output;
    ASSERT_EQ(0, pelkodfu("-v --json write --readback /root/image", &output)) << output;
    for (const char* line :
         {"pelkodfu: 1-1: control IN c0 ", "pelkodfu: 1-1: bulk OUT 01: 131072 bytes submitted",
          "pelkodfu: 1-1: bulk 81: ", "\"rate_bytes_per_second\":", "\"bytes_written\":1048576",
          "\"verified\":true,\"verified_by\":\"readback\""})
        EXPECT_NE(std::string::npos, output.find(line)) << line << " in:\n" << output;
    EXPECT_EQ(std::string::npos, output.find("\"rate_bytes_per_second\":\"")) << output;
    ASSERT_EQ(0, pelkodfu("--json info", &output)) << output;
    EXPECT_EQ(std::string::npos, output.find("control IN")) << output;
}

// One byte of the board's image changed behind the tool's back: verify names it.
TEST_F(HostTool, VerifyNamesTheFirstDifferingByte) {
    start_board();
    const auto image = random_bytes(2 * MiB + 100, 23);
    write_file("/root/image", image);
    ASSERT_EQ(0, shell("pelkodfu write --no-verify /root/image"));
    auto changed = image;
    changed[1234567] ^= 0x40;
    write_file(FIRMWARE_PATH, changed);
    std::string output;
    EXPECT_EQ(11, pelkodfu("verify --readback /root/image", &output));
    EXPECT_NE(std::string::npos, output.find("first difference at byte 1234567")) << output;
    // The board's digest tells the same without the image coming back, and names the range.
    EXPECT_EQ(11, pelkodfu("verify /root/image", &output));
    EXPECT_NE(std::string::npos, output.find("the board's digest of bytes 0 to " +
                                             std::to_string(image.size() - 1) + " differs from the image's"))
        << output;
}

// The board's image is shorter than what the tool asks for: short_image (14), never the timeout
// code, also when the image ends on a whole packet and no short packet ends the stream.
TEST_F(HostTool, ShortImagesExitWithTheirOwnCode) {
    start_board();
    const auto image = random_bytes(8 * 1024, 24);
    write_file(FIRMWARE_PATH, image);
    auto longer = image;
    longer.resize(20000, 0x11);
    write_file("/root/longer", longer);
    std::string output;
    EXPECT_EQ(14, pelkodfu("--bulk-timeout 2000 read /root/back --length 20000", &output)) << output;
    EXPECT_EQ("", describe_difference(image, read_file("/root/back")));
    EXPECT_EQ(14, pelkodfu("--bulk-timeout 2000 verify /root/longer", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("ends after 8192 of 20000 bytes")) << output;
    EXPECT_EQ(0, pelkodfu("--idle-timeout 1000 read /root/whole", &output)) << output;
    EXPECT_EQ("", describe_difference(image, read_file("/root/whole")));
    // A board that cannot open its image sends nothing.
    ASSERT_EQ(0, shell("rm /tmp/firmware"));
    EXPECT_EQ(14, pelkodfu("--bulk-timeout 2000 read /root/back --length 4096", &output)) << output;
    EXPECT_EQ(14, pelkodfu("--idle-timeout 1000 read /root/back", &output)) << output;
    EXPECT_TRUE(daemon_running());
}

// The board answers an upload alike whether or not it could open its image: only the read-back
// tells, and the tool must fail on it.
TEST_F(HostTool, WriteFailsWhenTheBoardHasNoImage) {
    start_board();
    ASSERT_EQ(0, shell("rm /tmp/firmware"));
    write_file("/root/image", random_bytes(100000, 22));
    std::string output;
    EXPECT_EQ(14, pelkodfu("--bulk-timeout 3000 write /root/image", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("the board could not open the image: No such file or directory"))
        << output;
    EXPECT_NE(std::string::npos, daemon_stderr().find("Opening blockdevice for writing... \n"));
}

// The board goes away during a read-back: link lost, not a USB I/O error.
TEST_F(HostTool, ABoardThatVanishesDuringAReadBackIsALostLink) {
    start_board();
    const auto image = random_bytes(30 * MiB, 26);
    write_file("/root/image", image);
    write_file(FIRMWARE_PATH, image);
    int status =
        pelkodfu_during_download("verify --readback /root/image", [&] { kill(-daemon_pid_, SIGKILL); });
    const auto output = read_file("/root/pelkodfu.out");
    EXPECT_EQ(7, status) << std::string(output.begin(), output.end());
}

// A whole-image read never takes more than the board's flash size (the emulated card: 64 MiB): an
// image that runs past it is cut off with bad_reply, and the output holds no more than that.
TEST_F(HostTool, AWholeImageReadStopsAtTheFlashSize) {
    start_board();
    write_file(FIRMWARE_PATH, random_bytes(64 * MiB + 4096, 27));
    std::string output;
    EXPECT_EQ(10, pelkodfu("read /root/whole", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("more than 67108864 bytes")) << output;
    EXPECT_EQ(64 * MiB, read_file("/root/whole").size());
    unlink("/root/whole");
    EXPECT_TRUE(daemon_running());
}

// The board's SD card is 64 MiB: a 70 MiB image is refused before its upload (bad_image, 15) and the
// board keeps its image; 64 MiB fits exactly.
TEST_F(HostTool, AnImageLargerThanTheFlashIsRefused) {
    start_board();
    const auto earlier = random_bytes(300000, 26);
    write_file(FIRMWARE_PATH, earlier);
    ASSERT_EQ(0, shell("dd if=/dev/zero of=/root/large bs=1M count=70 2>/dev/null"));
    std::string output;
    EXPECT_EQ(15, pelkodfu("--json write /root/large", &output)) << output;
    EXPECT_NE(std::string::npos,
              output.find("(73400320 bytes) is larger than the board's flash (67108864 bytes)"))
        << output;
    EXPECT_EQ("", describe_difference(earlier, read_file(FIRMWARE_PATH)));
    EXPECT_EQ(std::string::npos, daemon_stderr().find("ORLIX_WRITE_FIRMWARE")) << daemon_stderr();
    ASSERT_EQ(0, shell("rm /root/large && dd if=/dev/zero of=/root/fits bs=1M count=64 2>/dev/null"));
    EXPECT_EQ(0, pelkodfu("write --no-verify /root/fits", &output)) << output;
    EXPECT_EQ(0, shell("test $(stat -c %s /tmp/firmware) = 67108864"));
}

// read - gives standard output the image alone; the report goes to standard error.
TEST_F(HostTool, ReadToStandardOutput) {
    start_board();
    const auto image = random_bytes(MiB + 77, 27);
    write_file(FIRMWARE_PATH, image);
    ASSERT_EQ(0, shell("cd /root && pelkodfu read - > /root/piped 2>/root/report"));
    EXPECT_EQ("", describe_difference(image, read_file("/root/piped")));
    EXPECT_NE(0, shell("test -e /root/-")) << "a file named - was made";
    const auto report = read_file("/root/report");
    EXPECT_NE(std::string::npos, std::string(report.begin(), report.end()).find("Output: standard output"));
    ASSERT_EQ(0, shell("pelkodfu --json read - --length 1000 | cmp -n 1000 - /tmp/firmware"));
}

// A bridge tool that fails or prints nothing fails led and info (board_tool_failed, 16).
TEST_F(HostTool, AFailingBoardToolFailsTheCommand) {
    start_board();
    std::string output;
    for (const char* mode : {"cannot-start", "fail", "silent"}) {
        set_standin_mode("pelko-bridge-cli", mode);
        EXPECT_EQ(16, pelkodfu("led breathe-red", &output)) << mode << ": " << output;
        EXPECT_NE(std::string::npos, output.find("the bridge's LED ring command")) << mode << ": " << output;
        EXPECT_EQ(16, pelkodfu("--json info", &output)) << mode << ": " << output;
        EXPECT_NE(std::string::npos, output.find("\"result\":\"board_tool_failed\",\"exit_code\":16,"))
            << mode << ": " << output;
        EXPECT_NE(std::string::npos,
                  output.find("\"bridge_serial\":null,\"board_notes\":\"bridge serial unknown"))
            << mode << ": " << output;
        // A write is not failed by it: the record keeps the note.
        EXPECT_EQ(0, pelkodfu("--json write --no-verify /etc/board/serial", &output))
            << mode << ": " << output;
        EXPECT_NE(std::string::npos, output.find("\"board_notes\":\"bridge serial unknown"))
            << mode << ": " << output;
    }
}

TEST_F(HostTool, FailsWithoutABoard) {
    std::string output;
    EXPECT_EQ(3, pelkodfu("info", &output)) << output;
    EXPECT_EQ(3, pelkodfu("write /etc/board/serial", &output)) << output;
}

// Texts from the board's tools and its SoC serial carry ESC sequences, BEL, CR, DEL and bytes >= 0x80:
// the tool shows each as \xNN, in text and in JSON alike.
TEST_F(HostTool, DeviceTextsReachTheTerminalEscaped) {
    ASSERT_EQ(0, shell("board-layout serial \"$(printf '00000000\\033[7mA\\007\\177Z')\""));
    start_board();
    set_standin_mode("pelko-bridge-cli", "hostile");
    set_standin_mode("mmc", "hostile");
    std::string output;
    for (const char* command : {"list", "--json list", "info", "--json info", "led breathe-red",
                                "--json led breathe-red", "read /nonexistent/dir/file"}) {
        pelkodfu(command, &output);
        EXPECT_TRUE(plain_text(output)) << command;
    }
    pelkodfu("list", &output);
    EXPECT_NE(std::string::npos, output.find("\\x1b[7mA\\x07\\x7fZ")) << output;
    pelkodfu("info", &output);
    EXPECT_NE(std::string::npos, output.find("Bridge serial: PBX\\x1b[2J\\x07\\x0d\\x7f\\xff")) << output;
    EXPECT_NE(std::string::npos, output.find("0x01\\x1b[31m\\x07\\x0d\\x7f\\xff\\xfe")) << output;
    pelkodfu("--json led breathe-red", &output);
    EXPECT_NE(std::string::npos, output.find("ledring \\\\x1b]0;owned\\\\x07 ok\\\\x0d\\\\xff")) << output;
}

} // namespace

// A board that digests its image verifies a write without sending it back; --readback reads it back.
TEST_F(HostTool, AWriteIsVerifiedByTheBoardsDigestOrByReadback) {
    start_board();
    const auto image = random_bytes(3 * MiB + 5, 27);
    write_file("/root/image", image);
    std::string output;
    ASSERT_EQ(0, pelkodfu("--json --tag lot-9 write /root/image --log /root/log", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("\"verified_by\":\"board_digest\"")) << output;
    // --json prints the very record that --log keeps.
    const size_t record = output.find("{\"schema\":");
    ASSERT_NE(std::string::npos, record) << output;
    const std::string json_line = output.substr(record, output.find('\n', record) + 1 - record);
    EXPECT_NE(std::string::npos, json_line.find("\"tag\":\"lot-9\"")) << json_line;
    EXPECT_EQ(std::string::npos, daemon_stderr().find("Opening blockdevice for reading")) << daemon_stderr();
    EXPECT_NE(std::string::npos,
              daemon_stderr().find("Digest of " + std::to_string(image.size()) + " bytes done"));
    ASSERT_EQ(0, pelkodfu("write --readback /root/image --log /root/log", &output)) << output;
    EXPECT_NE(std::string::npos, output.find("readback")) << output;
    EXPECT_NE(std::string::npos, daemon_stderr().find("Opening blockdevice for reading")) << daemon_stderr();
    const auto log = read_file("/root/log");
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(0u, text.find(json_line)) << text;
    EXPECT_NE(std::string::npos, text.find("\"verified\":true,\"verified_by\":\"board_digest\",")) << text;
    EXPECT_NE(std::string::npos, text.find("\"verified\":true,\"verified_by\":\"readback\",")) << text;
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)));
}
