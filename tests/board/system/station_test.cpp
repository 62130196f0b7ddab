// pelkodfu as a flashing station and while waiting for a board: every attach written and verified
// once (a port power cycle is a new attach) from a compressed image prepared once, with a --log line
// each, a board unplugged mid-write failed and done again, Ctrl-C and SIGTERM mid-write leaving the
// board ready for the next write and logged as interrupted, and --wait.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_support.h"
#include "compressed_images.h"
#include "host_status.h"
#include "sha256.h"

namespace {

constexpr size_t MiB = 1048576;
constexpr char OUTPUT[] = "/root/station.out";
constexpr char LOG_PATH[] = "/root/station.log";

class Station : public BoardTest {
  protected:
    void TearDown() override {
        if (tool_ > 0) {
            kill(tool_, SIGKILL);
            waitpid(tool_, nullptr, 0);
        }
        shell("echo 0 > " + board_port_disable_file());
        shell(std::string("rm -f ") + LOG_PATH);
        BoardTest::TearDown();
    }

    // Starts pelkodfu with its standard output and error in OUTPUT.
    void start_tool(const std::string& arguments) {
        std::string command = "exec pelkodfu " + arguments + " > " + OUTPUT + " 2>&1";
        unlink(OUTPUT); // what an earlier run left must not pass for this one's output
        tool_ = fork();
        if (tool_ == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // The tool's exit status, or -1 when it did not exit within timeout_ms.
    int wait_tool(int timeout_ms) {
        int status = -1;
        if (!wait_for([&] { return waitpid(tool_, &status, WNOHANG) == tool_; }, timeout_ms)) return -1;
        tool_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::string output() {
        const auto bytes = read_file(OUTPUT);
        return {bytes.begin(), bytes.end()};
    }
    static std::string log_text() {
        const auto bytes = read_file(LOG_PATH);
        return {bytes.begin(), bytes.end()};
    }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    static size_t firmware_size() {
        struct stat info {};
        return stat(FIRMWARE_PATH, &info) == 0 ? size_t(info.st_size) : 0;
    }
    // Powers the board's port off until the host has let go of it, then on again.
    static void replug(const std::function<void()>& while_away = [] {}) {
        ASSERT_EQ(0, shell("echo 1 > " + board_port_disable_file()));
        ASSERT_TRUE(wait_board_gone(10000));
        while_away();
        ASSERT_EQ(0, shell("echo 0 > " + board_port_disable_file()));
        ASSERT_TRUE(wait_configured(0x2712, 20000)) << "the board did not come back";
    }

    pid_t tool_ = -1;
};

TEST_F(Station, WritesAndVerifiesEveryAttachOnce) {
    start_board();
    const auto image = random_bytes(3 * MiB + 1000, 21);
    write_file("/root/image.xz", compress_image(image_format::xz, image));
    start_tool(std::string("--json station /root/image.xz --count 2 --log ") + LOG_PATH);
    ASSERT_TRUE(wait_for([] { return count(output(), "\"result\":\"ok\"") == 1; }, 60000)) << output();
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)));
    // Still attached: not done again, whatever the station scans meanwhile.
    write_file(FIRMWARE_PATH, {});
    sleep(2);
    EXPECT_EQ(0u, firmware_size()) << output();

    replug();
    EXPECT_EQ(0, wait_tool(60000)) << output();
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)));
    const std::string text = output();
    EXPECT_EQ(2u, count(text, "{\"schema\":2,\"tool_version\":")) << text;
    EXPECT_EQ(2u, count(text, "\"verified\":true,\"verified_by\":\"board_digest\",\"result\":\"ok\","))
        << text;
    EXPECT_EQ(2u, count(text, "\"bytes_compared\":" + std::to_string(image.size()))) << text;
    EXPECT_NE(
        text.find("{\"schema\":2,\"station\":true,\"boards\":2,\"ok\":2,\"failed\":0,\"interrupted\":0,"),
        std::string::npos)
        << text;
    // One line per board, each naming the image as prepared once.
    const std::string log = log_text();
    EXPECT_EQ(2u, count(log, "\n")) << log;
    EXPECT_EQ(2u, count(log, "\"image_sha256\":\"" + sha256_hex(image.data(), image.size()) + "\"")) << log;
    EXPECT_EQ(2u, count(log, "\"verified\":true,\"verified_by\":\"board_digest\",\"result\":\"ok\"")) << log;
}

TEST_F(Station, ABoardUnpluggedMidWriteFailsAndIsDoneAgainWhenBack) {
    start_board();
    const auto image = random_bytes(24 * MiB, 22);
    write_file("/root/image", image);
    const std::string sysfs = board_sysfs_dir(), path = sysfs.substr(sysfs.rfind('/') + 1);
    start_tool("station /root/image --count 2 --path " + path);
    ASSERT_TRUE(wait_for([] { return firmware_size() >= MiB; }, 60000)) << output();
    replug();
    EXPECT_EQ(7, wait_tool(120000)) << "exit code of the first failure, link_lost: " << output();
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)));
    const std::string text = output();
    EXPECT_NE(text.find("#1 " + path + " " + board_soc_serial().substr(8) + ": failed, link_lost"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("#2 " + path + " " + board_soc_serial().substr(8) + ": ok, 24.0 MiB written and verified"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("2 boards: 1 ok, 1 failed, 0 interrupted"), std::string::npos) << text;
}

TEST_F(Station, AnInterruptedWriteLeavesTheBoardReadyForTheNext) {
    const auto image = random_bytes(24 * MiB, 23);
    write_file("/root/image", image);
    // The record of a board stopped by SIGTERM carries the code the tool exits with.
    const std::string json_failure =
        "\"result\":\"interrupted\",\"exit_code\":143,\"detail\":\"interrupted, image incomplete\"";
    struct {
        std::string arguments;
        bool in_read_back; // the signal comes once the board streams the image back, else mid-upload
        int signal;
        int exit_code;
        std::string says;
        std::string detail; // in the board's --log record
    } cases[] = {
        {"write /root/image", false, SIGINT, 130, "interrupted, image incomplete",
         "interrupted, image incomplete"},
        {"--json station /root/image", false, SIGTERM, 143, json_failure, "interrupted, image incomplete"},
        {"verify --readback /root/image", true, SIGINT, 130, "interrupted, verification incomplete",
         "interrupted, verification incomplete"},
    };
    start_board();
    for (const auto& c : cases) {
        if (!c.in_read_back) write_file(FIRMWARE_PATH, {});
        size_t streamed = stdout_count("bytes to usb");
        shell(std::string("rm -f ") + LOG_PATH);
        start_tool(c.arguments + " --log " + LOG_PATH);
        ASSERT_TRUE(c.in_read_back ? wait_stdout_count("bytes to usb", streamed + 4, 60000)
                                   : wait_for([] { return firmware_size() >= MiB; }, 60000))
            << c.arguments << ": " << output();
        kill(tool_, c.signal);
        EXPECT_EQ(c.exit_code, wait_tool(5000)) << c.arguments << ": " << output();
        EXPECT_NE(output().find(c.says), std::string::npos) << c.arguments << ": " << output();
        EXPECT_EQ(1u, count(log_text(), "\n")) << c.arguments << ": " << log_text();
        for (const std::string& field :
             {std::string("\"result\":\"interrupted\","), "\"detail\":\"" + c.detail + "\","})
            EXPECT_NE(log_text().find(field), std::string::npos) << c.arguments << ": " << log_text();
        if (!c.in_read_back) {
            EXPECT_LT(firmware_size(), image.size()) << c.arguments;
        }

        std::string again = shell_output("pelkodfu write /root/image 2>&1; echo exit $?");
        EXPECT_NE(again.find("exit 0"), std::string::npos) << c.arguments << ", then write: " << again;
        EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH))) << c.arguments;
    }
}

TEST_F(Station, WaitRunsTheCommandOnceTheBoardComes) {
    start_tool("--wait=2 info");
    EXPECT_EQ(3, wait_tool(15000)) << output();
    EXPECT_NE(output().find("waited 2 s for a board"), std::string::npos) << output();

    start_tool("--wait info");
    sleep(1);
    kill(tool_, SIGINT);
    EXPECT_EQ(130, wait_tool(3000)) << output();

    start_tool("--wait=60 --serial " + board_soc_serial().substr(8) + " info");
    sleep(1);
    start_board();
    EXPECT_EQ(0, wait_tool(20000)) << output();
    EXPECT_NE(output().find("Waiting for a board with serial " + board_soc_serial().substr(8)),
              std::string::npos)
        << output();
    EXPECT_NE(output().find("Version: v1.4"), std::string::npos) << output();
}

} // namespace
