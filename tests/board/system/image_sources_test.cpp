// pelkodfu write and verify with images as they are shipped: every compressed format and standard
// input put the very same bytes on the board, and --log keeps one JSON line per board operation; an
// image that is corrupt or fails its --sha256 check is refused before the board is touched.
#include "board_support.h"
#include "compressed_images.h"
#include "sha256.h"

namespace {

// The tests name this file in --log, and log_lines reads it back. Nothing else writes it, so its
// lines are the tool's own record.
constexpr char LOG_PATH[] = "/root/operations.log";
// Exit statuses expected from pelkodfu: 13 when the image file cannot be opened, 15 when it opens
// but is corrupt, empty or not the expected digest.
constexpr int FILE_ERROR_EXIT = 13;
constexpr int BAD_IMAGE_EXIT = 15;

class ImageSources : public BoardTest {
  protected:
    // Each test must begin without a log: one test matches line i to case i, the other expects no
    // lines at all. With -f a log that does not exist is no error.
    void SetUp() override {
        BoardTest::SetUp();
        shell(std::string("rm -f ") + LOG_PATH);
    }
};

// The path depends on the format alone, so a second call with the same format overwrites the first
// file. A test that needs two images at once must give them different formats.
std::string image_file(image_format format, const std::vector<uint8_t>& bytes) {
    std::string path = std::string("/root/image.") + image_format_name(format);
    write_file(path, compress_image(format, bytes));
    return path;
}

// A log that was never created counts as one without lines, so callers need not tell the two
// apart.
std::vector<std::string> log_lines() {
    std::vector<uint8_t> bytes =
        shell("test -e " + std::string(LOG_PATH)) == 0 ? read_file(LOG_PATH) : std::vector<uint8_t>();
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    // Only text closed by a newline becomes a line: "a\nb\n" gives "a" and "b", and the search
    // from position 4 then finds nothing and ends the loop. An unfinished last line is left out
    // here and reported by the check below.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the log ends inside a line";
    return lines;
}

TEST_F(ImageSources, EveryFormatAndStandardInputPutTheSameImage) {
    start_board();
    // 1049576 bytes, so the image does not end on a MiB boundary and its last 1000 bytes stand
    // past one.
    const auto image = random_bytes(1048576 + 1000, 31);
    const std::string digest = sha256_hex(image.data(), image.size());
    // The order matters: verify comes last because it needs the image the write before it left on
    // the board. The log check further down also relies on this order.
    struct {
        const char* operation;
        image_format format;
        bool standard_input;
        bool check_digest;
    } cases[] = {
        {"write", image_format::raw, false, false},   {"write", image_format::gzip, false, false},
        {"write", image_format::xz, true, false},     {"write", image_format::zstd, false, true},
        {"write", image_format::bzip2, false, false}, {"write", image_format::raw, true, false},
        {"verify", image_format::xz, false, true},
    };
    for (const auto& c : cases) {
        std::string path = image_file(c.format, image);
        std::string command = std::string("pelkodfu --log ") + LOG_PATH + " " + c.operation + " " +
                              (c.standard_input ? "- < " + path : path) +
                              (c.check_digest ? " --sha256 " + digest : "");
        // Emptied before each write, so that a match afterwards cannot be left over from the case
        // before. A verify must find the earlier image in place.
        if (std::string(c.operation) == "write") write_file(FIRMWARE_PATH, {});
        EXPECT_EQ(0, shell(command)) << command;
        EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH))) << command;
    }

    const std::vector<std::string> lines = log_lines();
    // Fatal on a mismatch, because the loop below uses the same index for both lists and would
    // read past the shorter one.
    ASSERT_EQ(std::size(cases), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& c = cases[i];
        std::string name =
            c.standard_input ? "standard input" : std::string("/root/image.") + image_format_name(c.format);
        // Size and digest are those of the unpacked image, whatever format was given: 1049576
        // bytes for the xz file too. The comma after a number makes it match whole, so a
        // bytes_written of 0 cannot pass as the start of a longer value. A verify must log 0 bytes
        // written.
        for (const std::string& field :
             {std::string("{\"schema\":2,"),
              std::string("\"operation\":\"") + c.operation + "\",\"started\":\"20",
              "\"serial\":\"" + board_soc_serial().substr(8) + "\"",
              std::string("\"board_version\":\"v1.4\""), "\"image\":\"" + name + "\"",
              "\"image_size_bytes\":" + std::to_string(image.size()) + ",",
              "\"image_sha256\":\"" + digest + "\"",
              "\"bytes_written\":" + std::to_string(std::string(c.operation) == "write" ? image.size() : 0) +
                  ",",
              std::string(
                  "\"verified\":true,\"verified_by\":\"board_digest\",\"result\":\"ok\",\"exit_code\":0,")})
            EXPECT_NE(std::string::npos, lines[i].find(field)) << "line " << i << " lacks " << field << ":\n"
                                                               << lines[i];
        EXPECT_EQ('}', lines[i].back()) << lines[i];
    }
}

// The image on the board stays as it was, the board is never asked to take an upload, and the log
// stays empty: no board operation took place. An empty image (a failed download piped in) is refused
// like a broken one.
TEST_F(ImageSources, BrokenEmptyImageOrWrongDigestTouchesNoBoard) {
    start_board();
    // Different seeds and sizes, so if any part of the refused image reached the board, the
    // comparison with the earlier one would show it.
    const auto earlier = random_bytes(300000, 32), image = random_bytes(700000, 33);
    write_file(FIRMWARE_PATH, earlier);
    auto corrupt = compress_image(image_format::xz, image);
    // Flips one bit halfway through the file and keeps its length, so the refusal has to come from
    // the damaged content and not from a missing end.
    corrupt[corrupt.size() / 2] ^= 0x01;
    write_file("/root/corrupt.xz", corrupt);
    std::string gzip_path = image_file(image_format::gzip, image);
    // A well-formed digest, but of the image already on the board: the refusal must come from
    // comparing it with the given image, not from its form.
    std::string wrong_digest = sha256_hex(earlier.data(), earlier.size());
    write_file("/root/empty", {});
    // This file is not empty itself, only what it unpacks to, hence a message of its own in the
    // table.
    std::string empty_zstd = image_file(image_format::zstd, {});
    struct {
        std::string command;
        int exit_code;
        std::string says;
    } cases[] = {
        {"write /root/corrupt.xz", BAD_IMAGE_EXIT, "corrupt xz data"},
        {"write - < /root/corrupt.xz", BAD_IMAGE_EXIT, "corrupt xz data"},
        {"write " + gzip_path + " --sha256 " + wrong_digest, BAD_IMAGE_EXIT,
         "not the expected " + wrong_digest},
        {"verify " + gzip_path + " --sha256 " + wrong_digest, BAD_IMAGE_EXIT, "not the expected"},
        {"station /root/corrupt.xz", BAD_IMAGE_EXIT, "corrupt xz data"},
        {"station /nonexistent/image.bin", FILE_ERROR_EXIT, "opening /nonexistent/image.bin"},
        {"write /root/empty", BAD_IMAGE_EXIT, "/root/empty is empty"},
        {"write --all /root/empty", BAD_IMAGE_EXIT, "/root/empty is empty"},
        {"write " + empty_zstd, BAD_IMAGE_EXIT, "is empty: its zstd data holds no bytes"},
        // A download that failed, piped into the station.
        {"station --count 1 -", BAD_IMAGE_EXIT, "standard input is empty"},
    };
    for (const auto& c : cases) {
        // A command ending in " -" has no input of its own, so `false`, which prints nothing, is
        // piped in as an empty one. The case with "- < /root/corrupt.xz" does not end that way and
        // keeps its redirection. The pipeline's status is that of pelkodfu, its last command.
        std::string command = std::string(c.command.ends_with(" -") ? "false | " : "") + "pelkodfu --log " +
                              LOG_PATH + " " + c.command + " 2>/root/error";
        EXPECT_EQ(c.exit_code, shell(command)) << command;
        std::vector<uint8_t> error = read_file("/root/error");
        EXPECT_NE(std::string::npos, std::string(error.begin(), error.end()).find(c.says))
            << command << ":\n"
            << std::string(error.begin(), error.end());
        EXPECT_EQ("", describe_difference(earlier, read_file(FIRMWARE_PATH))) << command;
    }
    // Searched once after the loop, so a single transfer request from any case in the table fails
    // the test.
    EXPECT_EQ(std::string::npos, daemon_stderr().find("ORLIX_WRITE_FIRMWARE")) << daemon_stderr();
    EXPECT_EQ(std::string::npos, daemon_stderr().find("ORLIX_READ_FIRMWARE")) << daemon_stderr();
    EXPECT_TRUE(log_lines().empty());
}

} // namespace
