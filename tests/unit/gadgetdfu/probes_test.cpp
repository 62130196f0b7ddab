// The device probes against stand-in commands and devices: what lands in the caller's buffer, what is
// logged, and that nothing is written past what the caller handed over.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board_paths.h"
#include "capture_output.h"
#include "probes.h"
#include "scoped_board_paths.h"
#include "temp_file.h"

using namespace std::string_literals;

// Runs the device probes on the real shell with prepared commands, then compares the caller's
// buffer byte for byte with the expected text. Most tests write the wanted output to the fixture's
// one temporary file, point a field of the global board_paths at a command that prints it, fill
// the buffer with a marker byte and call the probe. Bytes that still hold the marker show where
// the probe stopped writing. Failure tests take away descriptors, let a command run past its time
// limit, or name devices that cannot be opened or measured.
static const std::string A = "eMMC Life Time Estimation A [EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_A]: ";
// The final blank belongs to each prefix, as the value starts right after it. The lengths matter
// to the piece arithmetic in the tests: 66 characters for A and for B, 49 for PRE_EOL.
static const std::string B = "eMMC Life Time Estimation B [EXT_CSD_DEVICE_LIFE_TIME_EST_TYP_B]: ";
static const std::string PRE_EOL = "eMMC Pre EOL information [EXT_CSD_PRE_EOL_INFO]: ";
// Occurs in none of the expected probe texts, so a byte that still has this value was not written
// by the probe.
static constexpr char UNTOUCHED = '\xAA';

// Stand-in commands print the content of a file; the suffix lets them fail after printing.
class Probes : public testing::Test {
  protected:
    void SetUp() override {
        // One file serves the whole test. If it cannot be made, the ASSERT ends SetUp and gtest
        // skips the test body.
        output_path_ = temp_file_with();
        ASSERT_FALSE(output_path_.empty());
    }
    void TearDown() override { unlink(output_path_.c_str()); }

    // A command line that prints `output` and then runs `suffix`.
    const char* command_printing(const std::string& output, const std::string& suffix = "") {
        // EXPECT, because ASSERT returns without a value and would not compile in a function that
        // returns a pointer.
        EXPECT_TRUE(write_file(output_path_, output));
        // The suffix follows the closing quote directly, so it brings its own separator, such as
        // "; exit 3" or " # %s". The returned pointer refers to command_, and the next call
        // rewrites both the string and the file: run one command before preparing another.
        command_ = "cat '" + output_path_ + "'" + suffix;
        return command_.c_str();
    }

    scoped_board_paths saved_;
    std::string output_path_, command_;
};

// popen needs a pipe: with every descriptor taken, no command can start.
struct no_free_descriptors {
    no_free_descriptors() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        // Only the soft limit is lowered, which lets the destructor raise it again without
        // privileges. At 256 the dup loop ends quickly, however high the limit was.
        low.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(0)) >= 0;)
            held.push_back(fd);
    }
    ~no_free_descriptors() {
        for (int fd : held)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    rlimit saved;
    std::vector<int> held;
};

TEST_F(Probes, EmmcHealthTextFromTheCommandOutput) {
    // With A in front, the first 99-character piece holds 66 characters of prefix and 33 sevens.
    // The last character of a piece is dropped as if it were the newline, leaving 32. The next
    // piece starts with sevens, matches no prefix and adds nothing.
    const std::string long_value(100, '7');
    // Fills exactly one piece, so the prefix after it opens the next piece and counts although it
    // is in the middle of a line.
    const std::string junk_piece(99, 'j');
    struct {
        const char* what;
        std::string output, suffix, text;
    } cases[] = {
        {"A, B and pre-EOL", A + "0x01\n" + B + "0x02\n" + PRE_EOL + "0x01\n", "", "0x010x020x01"},
        {"pre-EOL first", PRE_EOL + "0x03\n" + A + "0x01\n", "", "0x030x01"},
        {"other lines carry nothing", "Sector Count [SEC_COUNT: 0x01]\n" + B + "0x0b\nx\n", "", "0x0b"},
        {"prefix without its blank", A.substr(0, A.size() - 1) + "0x01\n", "", ""},
        {"prefix not at the line start", " " + A + "0x01\n", "", ""},
        {"no output", "", "", ""},
        {"prefix and newline only", A + "\n" + PRE_EOL + "\n", "", ""},
        {"prefix at the end of the output", B + "0x02\n" + A, "", "0x02"},
        {"last character dropped without a newline", A + "0x01\n" + PRE_EOL + "0x01", "", "0x010x0"},
        {"long line read in 99-character pieces", A + long_value + "\n", "", std::string(32, '7')},
        {"a piece that begins with a prefix", junk_piece + PRE_EOL + "0x02\n", "", "0x02"},
        {"exit status ignored", A + "0x05\n", "; exit 3", "0x05"},
        {"command not found", "", "; pelko-no-such-command", ""},
    };
    for (const auto& c : cases) {
        board_paths.emmc_command = command_printing(c.output, c.suffix);
        char buffer[512];
        memset(buffer, UNTOUCHED, sizeof buffer);
        // The returned size includes the closing NUL, so buffer[n] is the first byte after the
        // text: "0x0b" gives 5, and buffer[5] must still be the marker.
        size_t n = get_eMMC_properties(buffer);
        EXPECT_EQ(n, c.text.size() + 1) << c.what;
        EXPECT_EQ(std::string(buffer), c.text) << c.what;
        EXPECT_EQ(buffer[n], UNTOUCHED) << c.what;
    }
}

TEST_F(Probes, EmmcHealthTextStopsAtThePayloadArea) {
    // Eleven pre-EOL lines of 49-character values: 539 characters, more than the 507 that fit.
    std::string output, all_values;
    for (char c = 'a'; c < 'a' + 11; ++c) {
        // 49 characters of prefix, 49 of value and the newline make 99, so each line is read as
        // one piece and loses only its newline.
        output += PRE_EOL + std::string(49, c) + "\n";
        all_values += std::string(49, c);
    }
    output += A + "0x01\n"; // arrives after the area is full
    board_paths.emmc_command = command_printing(output);
    char buffer[512];
    memset(buffer, UNTOUCHED, sizeof buffer);
    EXPECT_EQ(get_eMMC_properties(buffer), 508u);
    // Ten values give 490 characters and the eleventh is cut to 17, so the area ends within a
    // value and not between two.
    EXPECT_EQ(std::string(buffer, 507), all_values.substr(0, 507));
    EXPECT_EQ(buffer[507], '\0');
    for (size_t i = 508; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], UNTOUCHED) << i;
}

TEST_F(Probes, EmmcHealthThroughTheBuiltInPipeline) {
    // `mmc` found on the search path, filtered by the real grep.
    const char* path = getenv("PATH");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    std::string saved_path = path ? path : "";
    setenv("PATH", (PELKO_TEST_DATA_DIR ":" + saved_path).c_str(), 1);
    char buffer[508];
    size_t n = get_eMMC_properties(buffer);
    setenv("PATH", saved_path.c_str(), 1);
    // Three values of four characters and the NUL.
    EXPECT_EQ(n, 13u);
    EXPECT_STREQ(buffer, "0x010x020x01");
}

TEST_F(Probes, SerialIsTheFirst35RawBytes) {
    // The serial gets no terminator and read_serial's caller is given no length here, so the whole
    // 48-byte buffer is compared, marker bytes included.
    const std::string fifty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    struct {
        const char* what;
        std::string output, suffix, serial;
    } cases[] = {
        {"short, newline kept", "PB4C\n", "", "PB4C\n"},
        {"long output cut", fifty, "", fifty.substr(0, 35)},
        {"exactly 35 bytes", fifty.substr(0, 35), "", fifty.substr(0, 35)},
        {"raw bytes, NUL included", "A\0B\n"s, "", "A\0B\n"s},
        {"no output", "", "", ""},
        {"exit status ignored", "SN1", "; exit 1", "SN1"},
        {"hangs up early", "SN2", "; exec >&- 2>/dev/null; echo more", "SN2"},
        {"command not found", "", "; pelko-no-such-command", ""},
    };
    for (const auto& c : cases) {
        board_paths.bridge_serial_command = command_printing(c.output, c.suffix);
        char buffer[48];
        memset(buffer, UNTOUCHED, sizeof buffer);
        read_serial(buffer);
        std::string expected = c.serial + std::string(sizeof buffer - c.serial.size(), UNTOUCHED);
        EXPECT_EQ(std::string(buffer, sizeof buffer), expected) << c.what;
    }
}

TEST_F(Probes, LedResultIsTheFirstBytesOfTheOutput) {
    const std::string line10 = "123456789\n", line20 = "abcdefghijklmnopqrs\n";
    const std::string long150(150, 'L'), long2000 = std::string(1500, 'x') + std::string(500, 'y') + "\n";
    struct {
        const char* what;
        std::string output, suffix, result; // result: the first 100 bytes of `result`
    } cases[] = {
        {"two lines, zero-filled", line10 + line20, "", line10 + line20 + std::string(70, '\0')},
        {"150 bytes, no terminator", long150, "", long150.substr(0, 100)},
        {"line longer than one read", long2000, "", long2000.substr(0, 100)},
        {"exactly 100 bytes", std::string(99, 'z') + "\n", "", std::string(99, 'z') + "\n"},
        {"no output leaves it as it was", "", "", std::string(100, UNTOUCHED)},
        {"exit status ignored", line10, "; exit 2", line10 + std::string(90, '\0')},
    };
    for (const auto& c : cases) {
        // The configured command is a format that receives the animation name. Behind the # the
        // name is a shell comment, so cat prints the file undisturbed.
        board_paths.bridge_led_command = command_printing(c.output, c.suffix + " # %s");
        char result[128];
        memset(result, UNTOUCHED, sizeof result);
        set_led_ring("breathe_red", result, 100);
        // Any output makes the probe zero the rest of the 100 bytes, while no output leaves all of
        // them alone. The 28 bytes beyond the size passed in must keep the marker in either case.
        EXPECT_EQ(std::string(result, 100), c.result) << c.what;
        EXPECT_EQ(std::string(result + 100, 28), std::string(28, UNTOUCHED)) << c.what;
    }
}

TEST_F(Probes, LedCommandLineCarriesTheAnimationWithin254Characters) {
    struct {
        std::string animation, printed;
    } cases[] = {
        {"rotate_orange", "rotate_orange\n"},
        // "echo " and 249 characters of the name: the line is cut at 254 characters.
        {std::string(300, 'n'), std::string(249, 'n') + "\n"},
    };
    board_paths.bridge_led_command = "echo %s";
    for (const auto& c : cases) {
        // Larger than the 250 bytes echo prints for the long name, so the cut seen here comes from
        // the command line and not from the result size.
        char result[300] = {};
        set_led_ring(c.animation.c_str(), result, sizeof result);
        EXPECT_EQ(std::string(result), c.printed);
    }
}

TEST_F(Probes, CommandThatCannotStart) {
    board_paths.emmc_command = board_paths.bridge_serial_command = "echo should-not-run";
    board_paths.bridge_led_command = "echo %s";
    char health[508], serial[35], led[100], led_short[10];
    memset(health, UNTOUCHED, sizeof health);
    memset(serial, UNTOUCHED, sizeof serial);
    memset(led, UNTOUCHED, sizeof led);
    memset(led_short, UNTOUCHED, sizeof led_short);
    size_t n;
    output_capture capture;
    {
        // The inner block gives the descriptors back before the capture is finished and the
        // results are checked.
        no_free_descriptors exhausted;
        n = get_eMMC_properties(health);
        read_serial(serial);
        set_led_ring("breathe_orange", led, sizeof led);
        set_led_ring("breathe_orange", led_short, sizeof led_short);
    }
    captured_output log = capture.finish();
    EXPECT_EQ(log.err, "Failed to run command\n"s + "Failed to run command\n" + "Failed to run command\n" +
                           "Failed to run command\n");
    EXPECT_EQ(log.out, "");
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(health[0], '\0');
    EXPECT_EQ(health[1], UNTOUCHED);
    // A failed serial read is visible only in the log: the buffer gets neither text nor NUL.
    EXPECT_EQ(std::string(serial, sizeof serial), std::string(sizeof serial, UNTOUCHED));
    // 21 characters, the NUL and one marker byte: on failure the rest is not zeroed, unlike after
    // a successful command. With only 10 bytes the message is cut to 9 characters and still gets
    // its NUL.
    EXPECT_EQ(std::string(led, 23), "Failed to run command\0"s + UNTOUCHED);
    EXPECT_EQ(std::string(led_short, sizeof led_short), "Failed to\0"s);
}

// A command still running at the limit fails as one that cannot start, whatever it printed before.
TEST_F(Probes, CommandPastTheLimit) {
    board_paths.probe_limit_ms = 100;
    // exec puts sleep in the shell's place with the output still open, so the reader meets the
    // time limit and not the end of the output.
    const std::string hang = "; exec sleep 30";
    char health[508], serial[35], led[100];
    memset(health, UNTOUCHED, sizeof health);
    memset(serial, UNTOUCHED, sizeof serial);
    memset(led, UNTOUCHED, sizeof led);
    output_capture capture;
    // Each command is prepared just before its probe runs, since all three share one file and one
    // string.
    board_paths.emmc_command = command_printing(A + "0x01\n", hang);
    size_t n = get_eMMC_properties(health);
    board_paths.bridge_serial_command = command_printing("PBX-1", hang);
    read_serial(serial);
    board_paths.bridge_led_command = command_printing("ledring ok\n", hang + " # %s");
    set_led_ring("breathe_red", led, sizeof led);
    captured_output log = capture.finish();
    const std::string ended = "Command still running after 100 ms, ended: cat '" + output_path_ + "'" + hang;
    const std::string failed = "Failed to run command\n";
    // Two lines for each probe, first the full command line that was ended, then the general
    // failure. The LED line shows the animation name already filled in.
    EXPECT_EQ(log.err, ended + "\n" + failed + ended + "\n" + failed + ended + " # breathe_red\n" + failed);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(health[0], '\0');
    EXPECT_EQ(health[1], UNTOUCHED);
    EXPECT_EQ(std::string(serial, sizeof serial), std::string(sizeof serial, UNTOUCHED));
    EXPECT_EQ(std::string(led, 23), "Failed to run command\0"s + UNTOUCHED);
}

// The size of a real block device: a loop device over a temporary file, where the machine allows it.
static std::string attach_loop_device(const std::string& backing_file) {
    // Prints the name of the free device it took. Its errors are discarded, as an empty result
    // only makes the caller skip.
    std::string command = "losetup -f --show '" + backing_file + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "";
    char device[64] = {};
    if (!fgets(device, sizeof device, pipe)) device[0] = 0;
    // A missing losetup or a refused attach ends up here as a nonzero status.
    if (pclose(pipe) != 0) return "";
    std::string name = device;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

TEST_F(Probes, FlashSizeOfABlockDevice) {
    // 3145728 + 512 = 3146240, not a whole number of MiB, so a size rounded to larger units would
    // not match the expected text.
    const off_t size = 3 * 1048576 + 512;
    ASSERT_EQ(truncate(output_path_.c_str(), size), 0);
    std::string device = attach_loop_device(output_path_);
    if (device.empty()) GTEST_SKIP() << "no loop device available";
    board_paths.mmc_device = device.c_str();
    char buff[20] = {};
    get_eMMC_size(buff);
    // Detached before TearDown unlinks the backing file.
    int detached = system(("losetup -d " + device).c_str());
    EXPECT_EQ(detached, 0);
    EXPECT_STREQ(buff, "3146240");
}

TEST_F(Probes, FlashSizeCodes) {
    const std::string missing = output_path_ + ".missing";
    struct {
        const char* device;
        const char* text;
        // The open error is expected on standard output, while the -2 cases log nothing at all.
        std::string log;
    } cases[] = {
        {output_path_.c_str(), "-2", ""}, // a regular file: the size query fails
        {"/dev/null", "-2", ""},
        {missing.c_str(), "-1", "get_eMMC_size: error opening [" + missing + "] err[-1]\n"},
    };
    for (const auto& c : cases) {
        board_paths.mmc_device = c.device;
        char buff[20];
        // With no zero bytes in the buffer beforehand, the string comparison also needs the probe
        // to write its own NUL.
        memset(buff, UNTOUCHED, sizeof buff);
        output_capture capture;
        get_eMMC_size(buff);
        captured_output log = capture.finish();
        EXPECT_STREQ(buff, c.text) << c.device;
        EXPECT_EQ(log.out, c.log) << c.device;
        EXPECT_EQ(log.err, "") << c.device;
    }
}
