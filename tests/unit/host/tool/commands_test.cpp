// What pelkodfu promises, on a scripted board: a read-back that differs names its first differing
// byte (exit 11), a short image exits 14, a whole-image read is bounded, whatever the board's texts
// hold, the report and its JSON carry them escaped, and write fills the record that --log keeps, also
// when the upload fails halfway.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "android_sparse.h"
#include "board_extent_parser.h"
#include "board_verification.h"
#include "commands.h"
#include "compressed_images.h"
#include "image_feed.h"
#include "interruption.h"
#include "report_output.h"
#include "run_record.h"
#include "scripted_port.h"
#include "sha256.h"
#include "temp_file.h"

namespace {

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 13 + 1);
    return bytes;
}

cli_options command(cli_command which, const std::string& file, uint64_t length = 0) {
    return {.command = which, .file = file, .length = length};
}

// The image as a file in dir, for a command to be given.
std::string image_in(const temp_dir& dir, const std::vector<uint8_t>& image) {
    const std::string file = dir.path + "/image";
    EXPECT_TRUE(write_file(file, image));
    return file;
}

// write and verify run on the image prepared from options.file, as pelkodfu prepares it once per run
// (a write of a compressed image with a map is fed while it is sent).
pelko_status run(
    scripted_port* board, board_link* link, const cli_options& options, board_report* report,
    const std::string& file = "", const command_progress& progress = [](const char*, uint64_t, uint64_t) {}) {
    (void)board;
    *report = {{1, "1-1", 0x2712, "high", PELKO_OK, "4A3B2C1D", "Pelko"}, PELKO_OK, {}, {}, 0, {}};
    prepared_image image{};
    image.fd = -1;
    if (options.command == cli_command::write || options.command == cli_command::verify) {
        pending_image pending;
        pelko_status status = open_pending_image(options.file, options.sha256, image_map_choice(options),
                                                 &pending, &report->detail);
        if (status == PELKO_OK)
            status = prepare_pending_image(&pending, &image, options.command == cli_command::write,
                                           &report->detail);
        if (status != PELKO_OK) return report->status = status;
    }
    report->status =
        run_command_on_link(options, link, file.empty() ? options.file : file, &image, progress, report);
    release_prepared_image(&image);
    return report->status;
}

} // namespace

TEST(VerifyCommand, NamesTheFirstDifferenceOrTheShortImage) {
    const std::vector<uint8_t> image = pattern(10000);
    std::vector<uint8_t> one_byte_changed = image;
    one_byte_changed[7777] ^= 0x01;
    struct {
        const char* name;
        std::vector<uint8_t> on_board;
        pelko_status status;
        int exit_code;
        const char* detail;
    } cases[] = {
        {"identical", image, PELKO_OK, 0, ""},
        {"one byte changed", one_byte_changed, PELKO_ERROR_VERIFY, 11, "first difference at byte 7777"},
        {"short, ends in a short packet",
         {image.begin(), image.begin() + 5000},
         PELKO_ERROR_SHORT_IMAGE,
         14,
         "the board's image ends after 5000 of 10000 bytes"},
        {"short, whole packets",
         {image.begin(), image.begin() + 4096},
         PELKO_ERROR_SHORT_IMAGE,
         14,
         "the board's image ends after 4096 of 10000 bytes"},
        {"board could not open its image",
         {},
         PELKO_ERROR_SHORT_IMAGE,
         14,
         "the board's image ends after 0 of 10000 bytes"},
    };
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_download(board);
        board->image = c.on_board;
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, command(cli_command::verify, image_file), &report)) << c.name;
        EXPECT_EQ(pelko_exit_code(report.status), c.exit_code) << c.name;
        EXPECT_EQ(report.detail, c.detail) << c.name;
        // After the board's four description queries, a board that stalls the status request is
        // verified by the read-back.
        ASSERT_GE(board->requests.size(), 6u);
        EXPECT_EQ(board->requests[3].bRequest, ORLIX_GET_SERIAL);
        EXPECT_EQ(board->requests[4].bRequest, ORLIX_GET_STATUS);
        EXPECT_EQ(orlix_read_length(board->requests[5].bRequest, board->requests[5].wValue,
                                    board->requests[5].wIndex),
                  image.size());
    }
}

TEST(ReadCommand, ShortImagesAndBounds) {
    struct {
        const char* name;
        size_t on_board;
        bool endless;
        uint64_t length;
        const char* flash_size;
        pelko_status status;
        size_t file_bytes;
    } cases[] = {
        {"whole image", 10000, false, 0, "67108864", PELKO_OK, 10000},
        {"past the end of whole packets", 8192, false, 20000, "67108864", PELKO_ERROR_SHORT_IMAGE, 8192},
        {"nothing sent", 0, false, 0, "67108864", PELKO_ERROR_SHORT_IMAGE, 0},
        {"never stops: bounded by the flash size", 0, true, 0, "65536", PELKO_ERROR_BAD_REPLY, 65536},
        {"never stops, length given", 0, true, 4096, "-1", PELKO_OK, 4096},
    };
    temp_dir dir;
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_download(board);
        board->replies[ORLIX_GET_FLASHSIZE] = reply_record(ORLIX_GET_FLASHSIZE, c.flash_size);
        board->image = pattern(c.on_board);
        board->endless = c.endless;
        const std::string output = dir.path + "/out-" + std::to_string(&c - cases);
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, command(cli_command::read, output, c.length), &report))
            << c.name << ": " << report.detail;
        EXPECT_EQ(read_file(output).size(), c.file_bytes) << c.name;
    }
}

TEST(ReadCommand, ALocalWriteErrorEndsTheReadAtOnce) {
    scripted_port* board;
    board_link link = scripted_link(&board);
    script_download(board);
    board->replies[ORLIX_GET_FLASHSIZE] = reply_record(ORLIX_GET_FLASHSIZE, "67108864");
    board->endless = true;
    board_report report;
    EXPECT_EQ(PELKO_ERROR_FILE, run(board, &link, command(cli_command::read, "/dev/full"), &report));
    EXPECT_NE(report.detail.find("writing /dev/full"), std::string::npos) << report.detail;
    EXPECT_LE(board->sent, 8 * 4096u); // what was in flight, no more
}

TEST(InfoCommand, HostileTextsReachTheReportEscaped) {
    scripted_port* board;
    board_link link = scripted_link(&board);
    board->replies[ORLIX_GET_VERSION] = reply_record(ORLIX_GET_VERSION, "v1\x1b[2J\xff\x7f");
    board->replies[ORLIX_GET_FLASHSIZE] = reply_record(ORLIX_GET_FLASHSIZE, "12\r34\x07");
    board->replies[ORLIX_GET_EMMC_PROPERTIES] =
        reply_record(ORLIX_GET_EMMC_PROPERTIES, "0x01\x1b]0;x\x07\xc3");
    board->replies[ORLIX_GET_SERIAL] = reply_record(ORLIX_GET_SERIAL, "PBX\x9b"
                                                                      "31m\\");
    board_report report;
    ASSERT_EQ(PELKO_OK, run(board, &link, command(cli_command::info, ""), &report)) << report.detail;
    std::string text = report_text(report), json = report_json(report, {});
    for (const std::string& output : {text, json})
        for (unsigned char c : output)
            EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n') << "byte " << unsigned(c) << " in " << output;
    EXPECT_NE(text.find("Version: v1\\x1b[2J\\xff\\x7f"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown: \"12\\x0d34\\x07\""), std::string::npos) << text;
    EXPECT_NE(text.find("0x01\\x1b]0;x\\x07\\xc3"), std::string::npos) << text;
    EXPECT_NE(text.find("Bridge serial: PBX\\x9b31m\\x5c"), std::string::npos) << text;
}

// An image the board's flash cannot hold is refused before the upload starts; a board that does
// not know its flash size is written, with a warning in the report.
TEST(WriteCommand, ImageLargerThanTheFlashIsRefusedBeforeTheUpload) {
    const std::vector<uint8_t> image = pattern(10000);
    struct {
        const char* flash_size;
        pelko_status status;
        bool warned;
    } cases[] = {
        {"9999", PELKO_ERROR_BAD_IMAGE, false},
        {"10000", PELKO_OK, false},
        {"-1", PELKO_OK, true},
        {"-2", PELKO_OK, true},
    };
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_write_and_read_back(board);
        board->replies[ORLIX_GET_FLASHSIZE] = reply_record(ORLIX_GET_FLASHSIZE, c.flash_size);
        board->image = image; // what the read-back finds
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, command(cli_command::write, image_file), &report))
            << c.flash_size << ": " << report.detail;
        bool upload_opened = false;
        for (const vendor_request& request : board->requests)
            upload_opened |= request.bRequest == ORLIX_WRITE_FIRMWARE;
        EXPECT_EQ(upload_opened, c.status == PELKO_OK) << c.flash_size;
        EXPECT_EQ(board->received.size(), c.status == PELKO_OK ? image.size() : 0u) << c.flash_size;
        if (c.status != PELKO_OK) {
            EXPECT_EQ(pelko_exit_code(report.status), 15);
            EXPECT_NE(report.detail.find("(10000 bytes) is larger than the board's flash (9999 bytes)"),
                      std::string::npos)
                << report.detail;
        }
        std::string json = report_json(report, {});
        EXPECT_EQ(json.find("\"warning\":\"the board reports no flash size (\\\"" +
                            std::string(c.flash_size)) != std::string::npos,
                  c.warned)
            << json;
    }
}

// A board tool that failed (the daemon could not start it, or it printed nothing) fails led and
// info, with every field still shown.
TEST(BoardToolCommands, AnEmptyOrFailedAnswerIsAFailure) {
    const std::string failed = "Failed to run command";
    struct {
        const char* name;
        cli_command command;
        std::string led, health, serial;
        pelko_status status;
        const char* detail;
    } cases[] = {
        {"led answered", cli_command::led, "ok\n", "", "", PELKO_OK, ""},
        {"led empty", cli_command::led, "", "", "", PELKO_ERROR_BOARD_TOOL,
         "the bridge's LED ring command gave an empty answer"},
        {"led not started", cli_command::led, failed, "", "", PELKO_ERROR_BOARD_TOOL,
         "the bridge's LED ring command failed: \"Failed to run command\""},
        {"info whole", cli_command::info, "", "0x010x020x01", "PBX-1\n", PELKO_OK, ""},
        {"info, eMMC query gave nothing", cli_command::info, "", "", "PBX-1\n", PELKO_ERROR_BOARD_TOOL,
         "eMMC health unknown: the board's tool gave an empty answer"},
        {"info, bridge serial zero", cli_command::info, "", "0x010x020x01", "", PELKO_ERROR_BOARD_TOOL,
         "bridge serial unknown: the board's tool gave an empty answer"},
        {"info, bridge tool not started", cli_command::info, "", "0x010x020x01", failed,
         PELKO_ERROR_BOARD_TOOL, "bridge serial unknown: the board's tool failed: \"Failed to run command\""},
    };
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        board->replies[ORLIX_LED_ROTATE_ORANGE] = reply_record(ORLIX_LED_ROTATE_ORANGE, c.led);
        board->replies[ORLIX_GET_EMMC_PROPERTIES] = reply_record(ORLIX_GET_EMMC_PROPERTIES, c.health);
        board->replies[ORLIX_GET_SERIAL] = reply_record(ORLIX_GET_SERIAL, c.serial);
        cli_options options = command(c.command, "");
        options.led_operation = ORLIX_LED_ROTATE_ORANGE;
        options.led_name = "rotate-orange";
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, options, &report)) << c.name << ": " << report.detail;
        EXPECT_EQ(report.detail, c.detail) << c.name;
        EXPECT_EQ(pelko_exit_code(report.status), c.status == PELKO_OK ? 0 : 16) << c.name;
        // The record keeps the values that were read, and no value for a tool that failed.
        if (c.command == cli_command::info) {
            const operation_record& record = report.record;
            bool health = !c.health.empty(), serial = !c.serial.empty() && c.serial != failed;
            EXPECT_EQ(record.emmc_life_b, health ? std::optional<unsigned>(2) : std::nullopt) << c.name;
            EXPECT_EQ(record.bridge_serial, serial ? std::optional<std::string>("PBX-1") : std::nullopt)
                << c.name;
            EXPECT_TRUE(record.board_version.has_value()) << c.name;
        }
        std::string text = report_text(report);
        EXPECT_NE(text.find(c.command == cli_command::led ? "Bridge answered:" : "Bridge serial:"),
                  std::string::npos)
            << text;
    }
}

// read - writes the image to standard output, and no file named "-".
TEST(ReadCommand, DashWritesTheImageToStandardOutput) {
    scripted_port* board;
    board_link link = scripted_link(&board);
    script_download(board);
    board->image = pattern(10000);
    temp_dir dir;
    const std::string captured = dir.path + "/stdout";
    ASSERT_EQ(0, chdir(dir.path.c_str()));
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int capture = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(capture, 0);
    dup2(capture, STDOUT_FILENO);
    close(capture);
    board_report report;
    pelko_status status = run(board, &link, command(cli_command::read, "-"), &report);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_EQ(PELKO_OK, status) << report.detail;
    EXPECT_TRUE(read_file(captured) == board->image);
    EXPECT_NE(0, access((dir.path + "/-").c_str(), F_OK)) << "a file named - was made";
    EXPECT_NE(report_text(report).find("Output: standard output"), std::string::npos) << report_text(report);
    ASSERT_EQ(0, chdir("/"));
}

// Ctrl-C or SIGTERM stops a write at its next chunk; the upload is still closed on the board (two
// zero-length packets), so the same board takes the next write whole.
TEST(Interruption, StopsAWriteAtItsNextChunkAndLeavesTheBoardReady) {
    const std::vector<uint8_t> image = pattern(64 * 4096);
    struct {
        const char* name;
        const char* phase; // the interruption comes during this phase
        int signal;
        const char* detail;
        int exit_code;
    } cases[] = {
        {"during the upload", "write", SIGINT, "interrupted, image incomplete", 130},
        {"during the read-back", "verify", SIGTERM, "interrupted, image written but not verified", 143},
    };
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_write_and_read_back(board);
        board->image = image; // what the read-back finds
        board->pace = 4 * 4096;
        auto interrupt = [&](const char* phase, uint64_t done, uint64_t) {
            if (std::string(phase) == c.phase && done >= 8 * 4096) request_interruption(c.signal);
        };
        board_report report;
        EXPECT_EQ(PELKO_ERROR_INTERRUPTED,
                  run(board, &link, command(cli_command::write, image_file), &report, "", interrupt))
            << c.name;
        EXPECT_EQ(report.detail, c.detail) << c.name;
        EXPECT_EQ(interrupted_exit_code(pelko_exit_code(report.status)), c.exit_code) << c.name;
        EXPECT_EQ(board->zero_length_packets, 2u) << c.name;
        if (std::string(c.phase) == "write") {
            // At most the chunks already in flight went on; the board took a prefix of the image.
            EXPECT_LT(board->received.size(), image.size() / 2) << c.name;
            EXPECT_TRUE(std::equal(board->received.begin(), board->received.end(), image.begin())) << c.name;
        } else {
            EXPECT_LT(board->sent, image.size()) << c.name;
        }

        request_interruption(0);
        board->received.clear();
        board->zero_length_packets = 0;
        board->sent = 0;
        EXPECT_EQ(PELKO_OK, run(board, &link, command(cli_command::write, image_file), &report))
            << report.detail;
        EXPECT_TRUE(board->received == image) << c.name;
        EXPECT_EQ(interrupted_exit_code(0), 0);
    }
}

namespace {

// A little-endian number of `bytes` bytes into a record at `at`.
void put(std::vector<uint8_t>* record, size_t at, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i)
        (*record)[at + i] = uint8_t(value >> (8 * i));
}

// `received`: 0 when the board stored all it received.
std::vector<uint8_t> upload_record(orlix_upload_state state, bool opened, int error, uint32_t upload,
                                   uint64_t stored, uint64_t received = 0) {
    std::vector<uint8_t> r(32, 0);
    r[0] = ORLIX_GET_STATUS;
    r[4] = state;
    r[5] = opened;
    put(&r, 8, uint32_t(error), 4);
    put(&r, 12, upload, 4);
    put(&r, 16, received != 0 ? received : stored, 8);
    put(&r, 24, stored, 8);
    return r;
}

// Every start of a digest is answered as the board's third digest; `number` is the one the record
// is about.
std::vector<uint8_t> digest_record(unsigned operation, orlix_digest_state state, int error, uint64_t length,
                                   uint64_t hashed, const std::string& sha256_hex_text = "",
                                   uint32_t number = 3) {
    std::vector<uint8_t> r(64, 0);
    r[0] = uint8_t(operation);
    r[4] = state;
    r[5] = PELKO_DIGEST_SHA256;
    put(&r, 8, uint32_t(error), 4);
    put(&r, 12, number, 4);
    put(&r, 16, length, 8);
    put(&r, 24, hashed, 8);
    for (size_t i = 0; i < sha256_hex_text.size() / 2; ++i)
        r[32 + i] = uint8_t(std::stoi(sha256_hex_text.substr(2 * i, 2), nullptr, 16));
    return r;
}

bool asked(const scripted_port& board, unsigned operation) {
    for (const vendor_request& r : board.requests)
        if ((r.bRequest & PELKO_OPERATION_MASK) == operation) return true;
    return false;
}

// A board of the second generation that stored `stored` bytes of upload 5 (4 before it) and whose
// digest, asked for image_size bytes, ends as `end`.
void offer_records(scripted_port* board, orlix_upload_state state, bool opened, int error, uint64_t stored,
                   uint64_t image_size, const std::vector<uint8_t>& end, uint32_t upload = 5,
                   uint64_t received = 0) {
    board->status_records[PELKO_STATUS_UPLOAD] = {
        upload_record(UPLOAD_STORED, true, 0, 4, 100),
        upload_record(UPLOAD_STORING, true, 0, upload, stored / 2),
        upload_record(state, opened, error, upload, stored, received)};
    board->replies[ORLIX_START_DIGEST] = digest_record(ORLIX_START_DIGEST, DIGEST_WORKING, 0, image_size, 0);
    board->status_records[PELKO_STATUS_DIGEST] = {
        digest_record(ORLIX_GET_STATUS, DIGEST_WORKING, 0, image_size, image_size / 2), end};
}

} // namespace

// A board that reports its uploads and digests its image: the image never travels back, the digest is
// polled with progress to its end, and whatever the board could not do is named from its records.
TEST(BoardDigest, VerifiesAWriteWithoutReadingTheImageBack) {
    const std::vector<uint8_t> image = pattern(10000);
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    const std::string good = sha256_hex(image.data(), image.size());
    std::string other = good, other_last = good;
    other[0] = other[0] == '0' ? '1' : '0';
    other_last.back() = other_last.back() == '0' ? '1' : '0';
    struct {
        const char* name;
        orlix_upload_state state;
        bool opened;
        int error;
        uint64_t stored;
        std::vector<uint8_t> digest_end;
        pelko_status status;
        std::string detail;
        bool digest_asked;
        uint32_t upload = 5;
        uint64_t received = 0; // 0: all it stored
    } cases[] = {
        {"stored and matching", UPLOAD_STORED, true, 0, 10000,
         digest_record(ORLIX_GET_STATUS, DIGEST_DONE, 0, 10000, 10000, good), PELKO_OK, "", true},
        {"digest differs", UPLOAD_STORED, true, 0, 10000,
         digest_record(ORLIX_GET_STATUS, DIGEST_DONE, 0, 10000, 10000, other), PELKO_ERROR_VERIFY,
         "the board's digest of bytes 0 to 9999 differs from the image's (board " + other + ", image " +
             good + ")",
         true},
        {"digest differs in its last digit", UPLOAD_STORED, true, 0, 10000,
         digest_record(ORLIX_GET_STATUS, DIGEST_DONE, 0, 10000, 10000, other_last), PELKO_ERROR_VERIFY,
         "the board's digest of bytes 0 to 9999 differs from the image's (board " + other_last + ", image " +
             good + ")",
         true},
        {"digest record of the previous digest", UPLOAD_STORED, true, 0, 10000,
         digest_record(ORLIX_GET_STATUS, DIGEST_DONE, 0, 10000, 10000, good, 2), PELKO_ERROR_BAD_REPLY,
         "the board's digest record is about digest 2, not 3", true},
        {"storage read fails during the digest", UPLOAD_STORED, true, 0, 10000,
         digest_record(ORLIX_GET_STATUS, DIGEST_FAILED, EIO, 10000, 4096), PELKO_ERROR_SHORT_IMAGE,
         "the board could not read its image for its digest: Input/output error", true},
        {"image shorter than asked for", UPLOAD_STORED, true, 0, 10000,
         digest_record(ORLIX_GET_STATUS, DIGEST_FAILED, ENODATA, 10000, 8192), PELKO_ERROR_SHORT_IMAGE,
         "the board's image ends after 8192 of 10000 bytes", true},
        {"storage full",
         UPLOAD_FAILED,
         true,
         ENOSPC,
         8192,
         {},
         PELKO_ERROR_SHORT_IMAGE,
         "the board could not store the image: No space left on device",
         false},
        {"image did not open",
         UPLOAD_FAILED,
         false,
         ENOENT,
         0,
         {},
         PELKO_ERROR_SHORT_IMAGE,
         "the board could not open the image: No such file or directory",
         false},
        {"stored but short",
         UPLOAD_STORED,
         true,
         0,
         9000,
         {},
         PELKO_ERROR_SHORT_IMAGE,
         "the board stored 9000 bytes of an image of 10000 bytes",
         false},
        {"stored less than it received",
         UPLOAD_STORED,
         true,
         0,
         9000,
         {},
         PELKO_ERROR_SHORT_IMAGE,
         "the board stored 9000 bytes of an image of 10000 bytes",
         false,
         5,
         10000},
        {"withdrawn",
         UPLOAD_WITHDRAWN,
         true,
         0,
         4096,
         {},
         PELKO_ERROR_SHORT_IMAGE,
         "the board withdrew the upload after storing 4096 of 10000 bytes: its read of the upload was "
         "interrupted",
         false},
        {"withdrawn, the board's reason",
         UPLOAD_WITHDRAWN,
         true,
         EBADMSG,
         0,
         {},
         PELKO_ERROR_SHORT_IMAGE,
         "the board withdrew the upload after storing 0 of 10000 bytes: the extent stream was malformed (a "
         "header out of step, or data after its end)",
         false},
        {"record of another upload",
         UPLOAD_STORED,
         true,
         0,
         10000,
         {},
         PELKO_ERROR_BAD_REPLY,
         "the board's upload record is about upload 7, not 5",
         false,
         7},
    };
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_upload(board);
        offer_records(board, c.state, c.opened, c.error, c.stored, image.size(), c.digest_end, c.upload,
                      c.received);
        std::vector<uint64_t> verified;
        auto progress = [&](const char* phase, uint64_t done, uint64_t) {
            if (std::string(phase) == "verify") verified.push_back(done);
        };
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, command(cli_command::write, image_file), &report, "", progress))
            << c.name;
        EXPECT_EQ(report.detail, c.detail) << c.name;
        EXPECT_TRUE(board->received == image) << c.name;
        EXPECT_FALSE(asked(*board, ORLIX_READ_FIRMWARE)) << c.name;
        EXPECT_EQ(board->sent, 0u) << c.name;
        EXPECT_EQ(asked(*board, ORLIX_START_DIGEST), c.digest_asked) << c.name;
        EXPECT_EQ(report.record.verified, c.status == PELKO_OK) << c.name;
        if (!c.digest_asked) continue;
        EXPECT_EQ(report.record.verified_by, "board_digest") << c.name;
        ASSERT_FALSE(verified.empty()) << c.name;
        EXPECT_EQ(verified.front(), 5000u) << c.name;
    }
}

// A board that stalls the status request, and --readback on one that offers its digest, read back.
TEST(BoardDigest, AnOldBoardOrReadbackReadsTheImageBack) {
    const std::vector<uint8_t> image = pattern(10000);
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    for (bool offered : {false, true}) {
        for (cli_command which : {cli_command::write, cli_command::verify}) {
            scripted_port* board;
            board_link link = scripted_link(&board);
            script_write_and_read_back(board);
            board->image = image;
            if (offered) offer_records(board, UPLOAD_STORED, true, 0, image.size(), image.size(), {});
            cli_options options = command(which, image_file);
            options.readback = offered;
            board_report report;
            EXPECT_EQ(PELKO_OK, run(board, &link, options, &report)) << offered << report.detail;
            EXPECT_EQ(board->sent, image.size()) << offered;
            EXPECT_FALSE(asked(*board, ORLIX_START_DIGEST)) << offered;
            EXPECT_EQ(report.record.verified_by, "readback") << offered;
            EXPECT_TRUE(report.record.verified) << offered;
        }
    }
}

// While the upload runs, a board that offers its records is asked how it stands every few MiB: one
// that could not store the image or withdrew it ends the upload at once, which is still closed on the
// board; one that goes on storing is left to finish.
TEST(BoardDigest, AnUploadTheBoardCannotStoreStopsAtOnce) {
    const std::vector<uint8_t> image = pattern(4 * UPLOAD_WATCH_BYTES);
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    const std::string sha256 = sha256_hex(image.data(), image.size());
    const uint64_t half = image.size() / 2;
    struct {
        const char* name;
        std::vector<uint8_t> second_answer; // the board's record at the second question
        pelko_status status;
        std::string detail;
    } cases[] = {
        {"storage full", upload_record(UPLOAD_FAILED, true, ENOSPC, 5, half), PELKO_ERROR_SHORT_IMAGE,
         "the board could not store the image: No space left on device"},
        {"withdrawn", upload_record(UPLOAD_WITHDRAWN, true, 0, 5, half), PELKO_ERROR_SHORT_IMAGE,
         "the board withdrew the upload after storing " + std::to_string(half) + " of " +
             std::to_string(image.size()) + " bytes: its read of the upload was interrupted"},
        {"still storing", upload_record(UPLOAD_RECEIVING, true, 0, 5, half), PELKO_OK, ""},
    };
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board, 65536);
        script_upload(board);
        offer_records(board, UPLOAD_STORED, true, 0, image.size(), image.size(),
                      digest_record(ORLIX_GET_STATUS, DIGEST_DONE, 0, image.size(), image.size(), sha256));
        board->status_records[PELKO_STATUS_UPLOAD] = {
            upload_record(UPLOAD_STORED, true, 0, 4, 100), upload_record(UPLOAD_RECEIVING, true, 0, 5, 100),
            c.second_answer, upload_record(UPLOAD_STORED, true, 0, 5, image.size())};
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, command(cli_command::write, image_file), &report)) << c.name;
        EXPECT_EQ(report.detail, c.detail) << c.name;
        EXPECT_EQ(board->zero_length_packets, 2u) << c.name;
        ASSERT_LE(board->received.size(), image.size()) << c.name;
        EXPECT_TRUE(std::equal(board->received.begin(), board->received.end(), image.begin())) << c.name;
        if (c.status == PELKO_OK) {
            EXPECT_EQ(board->received.size(), image.size()) << c.name;
            continue;
        }
        // Asked at 4 and 8 MiB: what was in flight then still arrives, nothing after.
        EXPECT_LE(board->received.size(), 2 * UPLOAD_WATCH_BYTES + 4 * 65536) << c.name;
        EXPECT_FALSE(asked(*board, ORLIX_START_DIGEST)) << c.name;
    }
}

// A board that cannot tell part of its description is still written: the part stays null in the
// record with a note saying why, in plain words. A link that fails fails the write.
TEST(WriteCommand, APartOfTheBoardsDescriptionItCannotTellIsANoteNotAFailure) {
    const std::vector<uint8_t> image = pattern(20000);
    struct {
        const char* name;
        void (*script)(scripted_port* board);
        pelko_status status;
        std::string note; // in the record's board_notes, or the detail when the write fails
    } cases[] = {
        {"eMMC query stalled",
         [](scripted_port* b) {
             b->replies.erase(ORLIX_GET_EMMC_PROPERTIES);
             b->stalls.insert(ORLIX_GET_EMMC_PROPERTIES);
         },
         PELKO_OK, "eMMC health unknown: the board refused the query"},
        {"bridge tool not started",
         [](scripted_port* b) {
             b->replies[ORLIX_GET_SERIAL] = reply_record(ORLIX_GET_SERIAL, "Failed to run command");
         },
         PELKO_OK, "bridge serial unknown: the board's tool failed: \"Failed to run command\""},
        {"flash size unknown",
         [](scripted_port* b) { b->replies[ORLIX_GET_FLASHSIZE] = reply_record(ORLIX_GET_FLASHSIZE, "-1"); },
         PELKO_OK, "flash size unknown: the board answered \"-1\""},
        {"board gone", [](scripted_port* b) { b->control_fault = PELKO_ERROR_LINK_LOST; },
         PELKO_ERROR_LINK_LOST,
         "reading the board's version: the board went away (link_lost) during the board's version query"},
    };
    temp_dir dir;
    const std::string image_file = image_in(dir, image);
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_write_and_read_back(board);
        board->image = image;
        c.script(board);
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, command(cli_command::write, image_file), &report))
            << c.name << ": " << report.detail;
        const operation_record& record = report.record;
        if (c.status == PELKO_OK) {
            ASSERT_EQ(record.board_notes.size(), 1u) << c.name;
            EXPECT_EQ(record.board_notes[0], c.note) << c.name;
            EXPECT_EQ(record.emmc_life_a.has_value(), c.note.starts_with("eMMC") ? false : true) << c.name;
            EXPECT_EQ(record.bridge_serial.has_value(), !c.note.starts_with("bridge")) << c.name;
            EXPECT_EQ(record.flash_size.has_value(), !c.note.starts_with("flash")) << c.name;
            EXPECT_TRUE(record.verified) << c.name;
        } else {
            EXPECT_EQ(report.detail, c.note) << c.name;
        }
        EXPECT_EQ(c.note.find("ORLIX_"), std::string::npos) << c.name;
    }
}

TEST(WriteCommand, FillsTheLogRecord) {
    const std::vector<uint8_t> image = pattern(50000);
    struct {
        const char* name;
        size_t fail_after;
        pelko_status status;
        bool verified;
        bool in_transfer = false; // the failing transfer moved bytes of its own
    } cases[] = {
        {"written and verified", SIZE_MAX, PELKO_OK, true},
        {"upload fails halfway", 20480, PELKO_ERROR_IO, false},
        {"upload fails inside a transfer", 20000, PELKO_ERROR_IO, false, true},
    };
    temp_dir dir;
    const std::string image_file = dir.path + "/image";
    ASSERT_TRUE(write_file(image_file, image));
    for (auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_write_and_read_back(board);
        board->image = image;
        board->fail_after = c.fail_after;
        board->fault_in_transfer = c.in_transfer;
        board->answer = PELKO_OK; // a failed transfer on a board that still answers: an I/O error
        cli_options options = command(cli_command::write, image_file);
        options.log_path = "/dev/null";
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, options, &report)) << c.name << ": " << report.detail;
        const operation_record& record = report.record;
        // The board's description is whole, also when the upload failed.
        EXPECT_EQ("v1.4", record.board_version) << c.name;
        EXPECT_EQ(record.flash_size, 67108864u) << c.name;
        EXPECT_EQ(record.emmc_life_a, 1u) << c.name;
        EXPECT_EQ(record.emmc_life_b, 2u) << c.name;
        EXPECT_EQ(record.emmc_pre_eol, 1u) << c.name;
        EXPECT_EQ(record.bridge_serial, "PBX-1") << c.name;
        EXPECT_TRUE(record.board_notes.empty()) << c.name;
        EXPECT_EQ(std::min<uint64_t>(c.fail_after, image.size()), record.bytes_written) << c.name;
        // A failed upload's detail names the record's count, not another.
        if (c.status != PELKO_OK) {
            EXPECT_NE(report.detail.find("after " + std::to_string(record.bytes_written) + " bytes"),
                      std::string::npos)
                << c.name << ": " << report.detail;
        }
        EXPECT_EQ(c.verified, record.verified) << c.name;
    }
}

namespace {

// The hand-written block map of the library's tests and its image (byte i is 7 i + 3): three ranges,
// 3856 of 10000 bytes.
const std::string small_bmap = PELKO_TEST_DATA_DIR "/bmap/small.bmap";
const std::vector<image_extent> small_extents = {{1024, 1024}, {4096, 2048}, {9216, 784}};
constexpr uint64_t small_mapped = 3856;

std::vector<uint8_t> small_bmap_image() {
    std::vector<uint8_t> image(10000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + 3);
    return image;
}

// The image at dir/image with its block map beside it as dir/image.bmap.
std::string image_with_bmap(const temp_dir& dir, const std::vector<uint8_t>& image) {
    std::ifstream in(small_bmap);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(write_file(dir.path + "/image.bmap", text));
    EXPECT_TRUE(write_file(dir.path + "/image", image));
    return dir.path + "/image";
}

// The text of the report's line with this label; "" when it has none.
std::string shown(const board_report& report, const std::string& label) {
    for (const report_field& f : report.fields)
        if (f.label == label) return f.value;
    return "";
}

// A board double that stores what the host sends, as the daemon does: sparse uploads into its flash
// (each extent `shift` bytes past its offset, as a faulty board might store them) and range lists, and
// the digests of the named ranges worked out from its flash. Without the named-range feature it takes
// no range list (the script fails the test if the host sends one anyway).
struct storing_board {
    std::vector<uint8_t> flash;
    uint64_t shift = 0;
    uint16_t features = PELKO_FEATURE_NAMED_RANGES | PELKO_FEATURE_FILL;
    uint32_t upload = 4;
    bool list = false, stored = false;
    uint64_t block_size = 0, data_bytes = 0;
    uint64_t cut = 0;        // not 0: the block size this board cuts by, whatever was asked
    uint64_t data_total = 0; // the data bytes of every sparse upload stored

    size_t stream_start = 0;
    std::vector<image_extent> named = {};
    std::vector<std::vector<uint8_t>> blocks = {}; // of the latest digest in the block form
    std::string sha256 = {};                       // of the latest digest
    uint64_t hashed = 0;

    std::vector<uint8_t> record(unsigned operation) const {
        std::vector<uint8_t> r =
            upload_record(stored ? UPLOAD_STORED : UPLOAD_RECEIVING, true, 0, upload, data_bytes);
        r[0] = uint8_t(operation);
        put(&r, 6, features, 2);
        return r;
    }
    // The stream since the open, once whole: stored (shifted), or the list taken.
    void store(const scripted_port& port) {
        if (stored) return;
        const std::vector<uint8_t> stream(port.received.begin() + std::ptrdiff_t(stream_start),
                                          port.received.end());
        std::vector<uint8_t> scratch(flash.size());
        std::vector<image_extent> taken;
        if (apply_extent_stream(stream, 512, &scratch, &taken, list) != 0) return;
        stored = true;
        if (list) named = taken;
        for (const image_extent& e : list ? std::vector<image_extent>{} : taken) {
            data_bytes += e.length;
            data_total += e.length;
            for (uint64_t i = 0; i < e.length && e.offset + shift + i < flash.size(); ++i)
                flash[e.offset + shift + i] = scratch[e.offset + i];
        }
    }
    void hash() {
        std::vector<uint8_t> whole, block_digests;
        blocks.clear();
        hashed = 0;
        for (const image_extent& range : named)
            for (uint64_t at = 0; at < range.length; at += block_size ? block_size : range.length) {
                const uint64_t length = block_size ? std::min(block_size, range.length - at) : range.length;
                std::vector<uint8_t> piece(16);
                put(&piece, 0, range.offset + at, 8);
                put(&piece, 8, length, 8);
                piece.insert(piece.end(), flash.begin() + std::ptrdiff_t(range.offset + at),
                             flash.begin() + std::ptrdiff_t(range.offset + at + length));
                whole.insert(whole.end(), piece.begin(), piece.end());
                hashed += length;
                if (!block_size) continue;
                const std::string hex = sha256_hex(piece.data(), piece.size());
                blocks.emplace_back();
                for (size_t i = 0; i < 32; ++i)
                    blocks.back().push_back(uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16)));
                block_digests.insert(block_digests.end(), blocks.back().begin(), blocks.back().end());
            }
        const std::vector<uint8_t>& over = block_size ? block_digests : whole;
        sha256 = sha256_hex(over.data(), over.size());
    }
    bool play(scripted_port* port, const vendor_request& r, std::vector<uint8_t>* reply) {
        const unsigned operation = r.bRequest & PELKO_OPERATION_MASK;
        if (operation == ORLIX_WRITE_SPARSE || (operation == ORLIX_NAME_RANGES && features != 0)) {
            ++upload;
            list = operation == ORLIX_NAME_RANGES;
            block_size =
                list ? (cut && r.wValue == PELKO_RANGES_BLOCKS ? cut : r.wIndex * PELKO_BLOCK_UNIT) : 0;
            stream_start = port->received.size();
            stored = false;
            data_bytes = 0;
            *reply = record(operation);
        } else if (operation == ORLIX_GET_STATUS && r.wValue == PELKO_STATUS_UPLOAD) {
            store(*port);
            *reply = record(ORLIX_GET_STATUS);
        } else if (operation == ORLIX_START_DIGEST && r.bRequest == ORLIX_START_DIGEST && r.wValue == 0 &&
                   r.wIndex == 0 && stored && list) {
            hash();
            *reply = digest_record(ORLIX_START_DIGEST, DIGEST_WORKING, 0, hashed, 0);
        } else if (operation == ORLIX_GET_STATUS && r.wValue == PELKO_STATUS_DIGEST) {
            *reply = digest_record(ORLIX_GET_STATUS, DIGEST_DONE, 0, hashed, hashed, sha256);
        } else if (operation == ORLIX_GET_STATUS && r.wValue == PELKO_STATUS_BLOCKS &&
                   r.wIndex < blocks.size()) {
            *reply = std::vector<uint8_t>(sizeof(orlix_block_digests), 0);
            (*reply)[0] = ORLIX_GET_STATUS;
            put(reply, 4, 3, 4); // the digest's number, as digest_record gives it
            put(reply, 8, r.wIndex, 4);
            put(reply, 12, blocks.size(), 4);
            for (size_t i = 0; i < PELKO_BLOCK_DIGESTS_PER_PAGE && r.wIndex + i < blocks.size(); ++i)
                std::copy_n(blocks[r.wIndex + i].begin(), 32, reply->begin() + std::ptrdiff_t(16 + 32 * i));
        } else {
            return false;
        }
        return true;
    }
};

} // namespace

// A map beside the image, a board that takes sparse uploads: the extent stream carries exactly the
// map's extents (the board's own parser writes them and nothing else) and its end header; then a range
// list names them and the board's digest of them, read where they must lie, verifies them. A board
// that stored each extent a page past its offset is caught, and the first block that differs named.
TEST(SparseWrite, SendsExactlyTheExtentsAndVerifiesThemWhereTheyLie) {
    const std::vector<uint8_t> image = small_bmap_image();
    temp_dir dir;
    const std::string image_file = image_with_bmap(dir, image);
    struct {
        const char* name;
        uint64_t shift;
        pelko_status status;
        std::string detail;
        size_t zero_length_packets; // the upload's, the range list's and (when it differs) the blocks' list
    } cases[] = {
        {"a board that stores each extent at its offset", 0, PELKO_OK, "", 4},
        {"a board that stores each extent a page past its offset", 4096, PELKO_ERROR_VERIFY,
         "the board's digest of the 3 mapped ranges (3856 bytes) differs from the image's: the first block "
         "that differs is bytes 1024 to 2047 of the mapped range 1024 to 2047",
         6},
    };
    for (const auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        board->takes_out = true;
        storing_board storing{.flash = std::vector<uint8_t>(image.size() + 4096, 0x5A), .shift = c.shift};
        board->plays = [&](const vendor_request& r, std::vector<uint8_t>* reply) {
            return storing.play(board, r, reply);
        };
        uint64_t write_total = 0, written = 0;
        auto progress = [&](const char* phase, uint64_t done, uint64_t total) {
            if (std::string(phase) == "write") written = done, write_total = total;
        };
        cli_options options = command(cli_command::write, image_file);
        options.log_path = "/dev/null";
        options.no_delta = true; // the upload's stream first, not the block digests' list
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, options, &report, "", progress)) << c.name;
        EXPECT_EQ(report.detail, c.detail) << c.name;
        EXPECT_FALSE(asked(*board, ORLIX_WRITE_FIRMWARE)) << c.name;
        const size_t upload_stream = 4 * sizeof(orlix_extent_header) + small_mapped;
        ASSERT_GE(board->received.size(), upload_stream) << c.name;
        const std::vector<uint8_t> upload(board->received.begin(), board->received.begin() + upload_stream);
        std::vector<uint8_t> flash(image.size(), 0x5A), expected(image.size(), 0x5A);
        std::vector<image_extent> writes, named;
        EXPECT_EQ(0, apply_extent_stream(upload, 512, &flash, &writes)) << c.name;
        for (const image_extent& e : small_extents)
            std::copy_n(image.begin() + std::ptrdiff_t(e.offset), e.length,
                        expected.begin() + std::ptrdiff_t(e.offset));
        EXPECT_TRUE(flash == expected) << c.name;
        // The range list right after it names the same extents, and nothing else.
        const std::vector<uint8_t> list(board->received.begin() + upload_stream,
                                        board->received.begin() + upload_stream +
                                            4 * sizeof(orlix_extent_header));
        EXPECT_EQ(0, apply_extent_stream(list, 512, &flash, &named, true)) << c.name;
        EXPECT_EQ(named, small_extents) << c.name;
        EXPECT_EQ(board->zero_length_packets, c.zero_length_packets) << c.name;
        EXPECT_EQ(written, small_mapped) << c.name;
        EXPECT_EQ(write_total, small_mapped) << c.name;
        EXPECT_TRUE(report.record.sparse) << c.name;
        EXPECT_EQ(report.record.mapped_bytes, small_mapped) << c.name;
        EXPECT_EQ(report.record.bytes_written, small_mapped) << c.name;
        EXPECT_NE(json_object(record_fields(report.record, {})).find("\"sparse\":true,\"mapped_bytes\":3856"),
                  std::string::npos);
        EXPECT_EQ(report.record.input_format, "bmap") << c.name;
        EXPECT_EQ(report.record.input_compression, "none") << c.name;
        EXPECT_EQ(shown(report, "Mapped bytes"), "3856") << c.name;
        EXPECT_EQ(report.record.verified, c.status == PELKO_OK) << c.name;
    }
}

// A board that hashes named ranges first gives its digests of the mapped ranges' 1 MiB blocks: only
// the blocks whose digests differ from the image's go (none: no upload), and the board's digest of those
// verifies the write. --no-delta, and a board whose list is not the one asked for (cut at another block
// size, or stalled) get every mapped block, the latter with a note.
TEST(SparseWrite, OnlyTheBlocksTheBoardDoesNotHoldGo) {
    const std::vector<uint8_t> image = small_bmap_image();
    temp_dir dir;
    const std::string image_file = image_with_bmap(dir, image);
    struct {
        const char* name;
        size_t changed; // the byte of the board's flash that differs from the image; SIZE_MAX: none
        bool no_delta;
        uint64_t cut;
        bool stalls_block_list;
        uint64_t sent, skipped;
        std::string note;
    } cases[] = {
        {"the board holds the image", SIZE_MAX, false, 0, false, 0, 3, ""},
        {"a byte of the second extent differs", 4096 + 100, false, 0, false, 2048, 2, ""},
        {"a byte outside the extents differs", 3000, false, 0, false, 0, 3, ""},
        {"--no-delta", SIZE_MAX, true, 0, false, small_mapped, 0, ""},
        {"a board that cuts 1024-byte blocks", SIZE_MAX, false, 1024, false, small_mapped, 0,
         "the board's block digests do not fit the request (the board gave 4 block digests of 4 for 3 "
         "blocks): every mapped block is written"},
        {"a board that stalls the block list", 4096, false, 0, true, small_mapped, 0,
         "the board refused the list of blocks to hash: every mapped block is written"},
    };
    for (const auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        board->takes_out = true;
        storing_board storing{.flash = image, .cut = c.cut};
        if (c.changed != SIZE_MAX) storing.flash[c.changed] ^= 0xFF;
        board->plays = [&](const vendor_request& r, std::vector<uint8_t>* reply) {
            if (c.stalls_block_list && (r.bRequest & PELKO_OPERATION_MASK) == ORLIX_NAME_RANGES &&
                r.wValue == PELKO_RANGES_BLOCKS)
                return false;
            return storing.play(board, r, reply);
        };
        board->stalls.insert(ORLIX_NAME_RANGES);
        cli_options options = command(cli_command::write, image_file);
        options.log_path = "/dev/null";
        options.no_delta = c.no_delta;
        board_report report;
        EXPECT_EQ(PELKO_OK, run(board, &link, options, &report)) << c.name << ": " << report.detail;
        EXPECT_EQ(storing.data_total, c.sent) << c.name;
        EXPECT_EQ(asked(*board, ORLIX_WRITE_SPARSE), c.sent > 0) << c.name;
        EXPECT_EQ(report.record.bytes_sent, c.sent) << c.name;
        EXPECT_EQ(report.record.blocks_skipped, c.skipped) << c.name;
        EXPECT_EQ(report.record.mapped_bytes, small_mapped) << c.name;
        EXPECT_EQ(shown(report, "Note"), c.note) << c.name;
        EXPECT_TRUE(report.record.verified) << c.name;
        std::vector<uint8_t> expected = image;
        if (c.changed != SIZE_MAX) expected[c.changed] ^= 0xFF;
        for (const image_extent& e : small_extents)
            std::copy_n(image.begin() + std::ptrdiff_t(e.offset), e.length,
                        expected.begin() + std::ptrdiff_t(e.offset));
        EXPECT_TRUE(storing.flash == expected) << c.name;
        bool block_list = false;
        for (const vendor_request& r : board->requests)
            if ((r.bRequest & PELKO_OPERATION_MASK) == ORLIX_NAME_RANGES && r.wValue == PELKO_RANGES_BLOCKS)
                block_list = r.wIndex == 256;
        EXPECT_EQ(block_list, !c.no_delta) << c.name << ": a list of 1 MiB blocks";
    }
}

// verify of an image with its map beside it judges the mapped ranges alone, as the write wrote them:
// by the board's digest of the named ranges where it offers one, else by reading the image back. A
// byte changed inside a mapped range is found (the block named), one outside is not judged.
TEST(SparseWrite, VerifyJudgesTheMappedRangesAlone) {
    const std::vector<uint8_t> image = small_bmap_image();
    temp_dir dir;
    const std::string image_file = image_with_bmap(dir, image);
    constexpr uint16_t named = PELKO_FEATURE_NAMED_RANGES;
    struct {
        const char* name;
        uint16_t features;
        size_t changed; // SIZE_MAX: none
        pelko_status status;
        std::string detail, verified;
    } cases[] = {
        {"digest, as written", named, SIZE_MAX, PELKO_OK, "",
         "the board's SHA-256 of the mapped ranges, read where they lie, matched"},
        {"digest, a byte inside a mapped range", named, 4096 + 100, PELKO_ERROR_VERIFY,
         "the board's digest of the 3 mapped ranges (3856 bytes) differs from the image's: the first block "
         "that differs is bytes 4096 to 6143 of the mapped range 4096 to 6143",
         ""},
        {"digest, a byte outside", named, 3000, PELKO_OK, "",
         "the board's SHA-256 of the mapped ranges, read where they lie, matched"},
        {"read-back, a byte inside a mapped range", 0, 9216, PELKO_ERROR_VERIFY,
         "first difference at byte 9216", ""},
        {"read-back, a byte outside", 0, 3000, PELKO_OK, "", "every byte of the mapped ranges matched"},
    };
    for (const auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        board->takes_out = true;
        storing_board storing{.flash = image, .features = c.features};
        if (c.changed != SIZE_MAX) storing.flash[c.changed] ^= 0xFF;
        board->plays = [&](const vendor_request& r, std::vector<uint8_t>* reply) {
            return storing.play(board, r, reply);
        };
        if (c.features == 0) {
            script_download(board);
            board->image = storing.flash;
        }
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, command(cli_command::verify, image_file), &report)) << c.name;
        EXPECT_EQ(report.detail, c.detail) << c.name;
        EXPECT_EQ(shown(report, "Verified"), c.verified) << c.name;
        EXPECT_EQ(shown(report, "Verified by"), c.features ? "board_digest" : "readback") << c.name;
        if (c.status == PELKO_OK) {
            EXPECT_EQ(shown(report, "Bytes compared"), "3856") << c.name;
        }
        EXPECT_FALSE(asked(*board, ORLIX_WRITE_FIRMWARE) || asked(*board, ORLIX_WRITE_SPARSE)) << c.name;
    }
}

// A compressed image with a map beside it is sent as it is read: a fault found once bytes went (a
// wrong SHA-256, known only at its end) fails the write as a bad image saying how much reached the
// board, which is not asked for its digest; a good one is verified by it, its digest in the record.
TEST(SparseWrite, ACompressedImageIsSentAsItIsReadAndAFaultOnTheWayLeavesAPartialImage) {
    const std::vector<uint8_t> image = small_bmap_image();
    temp_dir dir;
    image_with_bmap(dir, image);
    ASSERT_TRUE(write_file(dir.path + "/image.xz", compress_image(image_format::xz, image)));
    struct {
        const char* name;
        std::string sha256;
        pelko_status status;
        std::string detail;
        bool digest_asked;
    } cases[] = {
        {"a good image", "", PELKO_OK, "", true},
        {"a wrong SHA-256", std::string(64, '0'), PELKO_ERROR_BAD_IMAGE,
         "; 3856 bytes of it reached the board, which now holds a partial image", false},
    };
    for (const auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        board->takes_out = true;
        storing_board storing{.flash = std::vector<uint8_t>(image.size(), 0x5A), .shift = 0};
        board->plays = [&](const vendor_request& r, std::vector<uint8_t>* reply) {
            return storing.play(board, r, reply);
        };
        cli_options options = command(cli_command::write, dir.path + "/image.xz");
        options.sha256 = c.sha256;
        board_report report;
        EXPECT_EQ(c.status, run(board, &link, options, &report)) << c.name << ": " << report.detail;
        EXPECT_TRUE(report.detail.ends_with(c.detail)) << c.name << ": " << report.detail;
        EXPECT_EQ(report.record.bytes_written, small_mapped) << c.name;
        // No verification is tried of a partial image.
        EXPECT_EQ(report.record.verified_by.empty(), !c.digest_asked) << c.name;
        EXPECT_EQ(report.record.verified, c.digest_asked) << c.name;
        EXPECT_EQ(report.record.input_format, "bmap") << c.name;
        EXPECT_EQ(report.record.input_compression, "xz") << c.name;
        if (c.status == PELKO_OK) {
            EXPECT_EQ(shown(report, "Image SHA-256"), sha256_hex(image.data(), image.size())) << c.name;
        }
    }
}

// Every byte goes where the board takes no sparse upload (first generation: not even asked; second
// generation without it: it stalls ORLIX_WRITE_SPARSE before any byte), with --no-bmap, and
// --readback; the note says why. An Android sparse image's left-out ranges go as zeros.
TEST(SparseWrite, EveryByteGoesWhereTheBoardTakesNoSparseUpload) {
    const std::vector<uint8_t> image = small_bmap_image();
    temp_dir dir;
    const std::string image_file = image_with_bmap(dir, image);
    // An Android sparse image of 4 blocks of 1024: raw, don't care, don't care, raw.
    std::vector<uint8_t> android, expanded(4096, 0);
    auto put = [&](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            android.push_back(uint8_t(value >> (8 * i)));
    };
    put(ANDROID_SPARSE_MAGIC, 4), put(1, 2), put(0, 2), put(28, 2), put(12, 2), put(1024, 4), put(4, 4);
    put(3, 4), put(0, 4);
    put(0xCAC1, 2), put(0, 2), put(1, 4), put(12 + 1024, 4);
    android.insert(android.end(), image.begin(), image.begin() + 1024);
    put(0xCAC3, 2), put(0, 2), put(2, 4), put(12, 4);
    put(0xCAC1, 2), put(0, 2), put(1, 4), put(12 + 1024, 4);
    android.insert(android.end(), image.begin() + 3072, image.begin() + 4096);
    std::copy_n(image.begin(), 1024, expanded.begin());
    std::copy_n(image.begin() + 3072, 1024, expanded.begin() + 3072);
    ASSERT_TRUE(write_file(dir.path + "/android.simg", android));
    struct {
        const char* name;
        std::string file;
        const std::vector<uint8_t>& written;
        bool offered, sparse_stalled, no_bmap, readback;
        std::string note;
        const char* input_format; // the record's
    } cases[] = {
        {"first generation", image_file, image, false, false, false, false,
         "the board takes no sparse upload: every byte of the image is written", "bmap"},
        {"second generation without sparse uploads", image_file, image, true, true, false, false,
         "the board takes no sparse upload: every byte of the image is written", "bmap"},
        {"--no-bmap", image_file, image, true, false, true, false, "", "raw"},
        {"--readback", image_file, image, true, false, false, true,
         "--readback reads every byte back: every byte of the image is written", "bmap"},
        {"Android sparse image", dir.path + "/android.simg", expanded, true, true, false, false,
         "the board takes no sparse upload: every byte of the image is written, the ranges the sparse image "
         "leaves out as zeros",
         "android_sparse"},
    };
    for (const auto& c : cases) {
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_write_and_read_back(board);
        board->image = c.written;
        const std::string sha = sha256_hex(c.written.data(), c.written.size());
        if (c.offered)
            offer_records(
                board, UPLOAD_STORED, true, 0, c.written.size(), c.written.size(),
                digest_record(ORLIX_GET_STATUS, DIGEST_DONE, 0, c.written.size(), c.written.size(), sha));
        else
            board->stalls.insert(ORLIX_GET_STATUS);
        if (c.sparse_stalled) board->stalls.insert(ORLIX_WRITE_SPARSE);
        cli_options options = command(cli_command::write, c.file);
        options.no_bmap = c.no_bmap;
        options.readback = c.readback;
        board_report report;
        EXPECT_EQ(PELKO_OK, run(board, &link, options, &report)) << c.name << ": " << report.detail;
        EXPECT_TRUE(board->received == c.written) << c.name;
        EXPECT_EQ(asked(*board, ORLIX_WRITE_SPARSE), c.sparse_stalled) << c.name;
        EXPECT_EQ(shown(report, "Note"), c.note) << c.name;
        EXPECT_FALSE(report.record.sparse) << c.name;
        EXPECT_EQ(report.record.bytes_written, c.written.size()) << c.name;
        EXPECT_EQ(report.record.mapped_bytes, c.written.size()) << c.name;
        EXPECT_EQ(report.record.input_format, c.input_format) << c.name;
    }
}

// A block map whose ranges' checksums fail, or that is for an image of another size, makes a bad
// image before any board is touched; a change outside the mapped ranges is no fault of the map.
TEST(SparseWrite, AMapThatDoesNotFitTheImageIsABadImageBeforeAnyBoard) {
    struct {
        const char* name;
        size_t changed_at; // SIZE_MAX: nothing changed
        size_t size;
        pelko_status status;
        std::string detail_start;
    } cases[] = {
        {"a byte changed in a mapped range", 4100, 10000, PELKO_ERROR_BAD_IMAGE,
         "image does not match its block map"},
        {"a byte changed outside the ranges", 3000, 10000, PELKO_OK, ""},
        {"the image is longer", SIZE_MAX, 10001, PELKO_ERROR_BAD_IMAGE, "the block map"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image = small_bmap_image();
        image.resize(c.size, 0);
        if (c.changed_at != SIZE_MAX) image[c.changed_at] ^= 1;
        temp_dir dir;
        const std::string image_file = image_with_bmap(dir, image);
        prepared_image prepared{};
        std::string detail;
        EXPECT_EQ(c.status, prepare_image(image_file, "", &prepared, &detail,
                                          image_map_choice(command(cli_command::write, image_file))))
            << c.name << ": " << detail;
        EXPECT_NE(detail.find(c.detail_start), std::string::npos) << c.name << ": " << detail;
        if (c.status == PELKO_OK) {
            EXPECT_EQ(prepared.map.extents, small_extents) << c.name;
        }
        release_prepared_image(&prepared);
    }
}
