// A prepared image on a scripted board: every format uploads as the very bytes it was made from; a
// file that changes after it was prepared is caught on the way out and on the way back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "compressed_images.h"
#include "image_transfer.h"
#include "scripted_port.h"
#include "temp_file.h"

namespace {

// Uploads and read-backs of a prepared image are run here against a scripted port instead of a USB
// board. The helpers write a temporary file, prepare it and supply callbacks that never stop a
// transfer. A test then builds the link, scripts the port, sets the bytes the board will give
// back, and calls the send or verify function. Preparing has to come before the file is altered,
// because the image's recorded stamp and digest are what later reads are held against. Release and
// unlink come last.
std::string file_with(const std::vector<uint8_t>& bytes) {
    return temp_file_with(std::string(bytes.begin(), bytes.end()));
}

// The caller owns the returned image and must release it. EXPECT is used because gtest's ASSERT
// macros return without a value and so cannot stand in a function that returns one.
prepared_image prepare(const std::string& path) {
    prepared_image image;
    std::string detail;
    EXPECT_EQ(PELKO_OK, prepare_image(path, "", &image, &detail)) << detail;
    return image;
}

void ignore_progress(uint64_t) {}
pelko_status always_go_on(std::string*) {
    return PELKO_OK;
}

} // namespace

TEST(ImageTransfer, EveryFormatUploadsTheImageItself) {
    const auto image = test_image(70000, 11);
    for (image_format format :
         {image_format::raw, image_format::gzip, image_format::xz, image_format::zstd, image_format::bzip2}) {
        // The file holds the compressed bytes, yet what the board received is compared with the
        // uncompressed image, so the decoding has to happen before the bytes reach the link.
        std::string path = file_with(compress_image(format, image));
        prepared_image prepared = prepare(path);
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_write_and_read_back(board);
        board->image = image;
        std::string detail;
        EXPECT_EQ(PELKO_OK, send_prepared_image(&link, prepared, always_go_on, ignore_progress, &detail))
            << detail;
        EXPECT_TRUE(board->received == image) << image_format_name(format) << ": " << board->received.size();
        // Counted before the verify call below, so the figure belongs to the upload alone.
        EXPECT_EQ(2u, board->zero_length_packets);
        EXPECT_EQ(PELKO_OK, verify_prepared_image(&link, prepared, always_go_on, ignore_progress, &detail))
            << detail;
        release_prepared_image(&prepared);
        unlink(path.c_str());
    }
}

TEST(ImageTransfer, AFileChangedAfterItWasPreparedIsCaught) {
    const auto image = test_image(20000, 12);
    auto changed = image;
    // Flipping one bit makes the byte differ whatever its value was, and the length stays 20000,
    // so size alone cannot give the change away.
    changed[12345] ^= 0x20;
    // The last two cases differ only in what the board holds. If it matches the altered file, the
    // fault reported is the file's; if it matches the image as prepared, the comparison with the
    // file fails at byte 12345.
    struct {
        const char* name;
        bool upload;
        bool times_put_back; // the modification time set back to the prepared file's
        std::vector<uint8_t> on_board;
        pelko_status status;
        const char* detail;
    } cases[] = {
        {"upload", true, false, {}, PELKO_ERROR_FILE, "changed while in use"},
        {"upload, times put back", true, true, {}, PELKO_ERROR_FILE, "changed while in use"},
        {"read-back equal to the changed file", false, false, changed, PELKO_ERROR_FILE,
         "changed while in use"},
        {"read-back equal to the image as prepared", false, false, image, PELKO_ERROR_VERIFY,
         "first difference at byte 12345"},
    };
    for (auto& c : cases) {
        std::string path = file_with(image);
        prepared_image prepared = prepare(path);
        // The edit below goes to the named file. An image read from a spooled copy would never see
        // it, and the cases would test nothing.
        ASSERT_FALSE(prepared.spooled);
        // Opening for both in and out keeps the existing contents; out alone would truncate the
        // file.
        std::fstream writer(path, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(writer.seekp(12345).put(char(changed[12345])).flush());
        writer.close();
        if (c.times_put_back) {
#ifdef _WIN32
            continue; // (setting a file's times back is POSIX's utimensat here)
#else
            // The stamp is split into whole seconds and the remaining nanoseconds: 1500000000 ns
            // becomes 1 s and 500000000 ns. UTIME_OMIT leaves the access time alone. The same
            // error is still expected, so comparing modification times alone would not be enough.
            const int64_t modified = prepared.stamp.modified_ns;
            const timespec times[2] = {{0, UTIME_OMIT},
                                       {time_t(modified / 1000000000), long(modified % 1000000000)}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
#endif
        }
        scripted_port* board;
        board_link link = scripted_link(&board);
        script_write_and_read_back(board);
        board->image = c.on_board;
        std::string detail;
        pelko_status status =
            c.upload ? send_prepared_image(&link, prepared, always_go_on, ignore_progress, &detail)
                     : verify_prepared_image(&link, prepared, always_go_on, ignore_progress, &detail);
        EXPECT_EQ(c.status, status) << c.name << ": " << detail;
        EXPECT_NE(std::string::npos, detail.find(c.detail)) << c.name << ": " << detail;
        release_prepared_image(&prepared);
        unlink(path.c_str());
    }
}

// A read-back that stops is named as the read-back it is, not as a download.
TEST(ImageTransfer, AReadBackThatStopsIsCalledSo) {
    const auto image = test_image(200000, 12);
    std::string path = file_with(image);
    prepared_image prepared = prepare(path);
    scripted_port* board;
    board_link link = scripted_link(&board);
    script_write_and_read_back(board);
    board->image = image;
    // 66536 is about a third of the 200000 bytes and not a multiple of 65536, so the fault falls
    // inside the transfer.
    board->fail_after = 65536 + 1000;
    board->fault = PELKO_ERROR_STALL;
    board->fault_in_transfer = true;
    std::string detail;
    EXPECT_EQ(PELKO_ERROR_STALL,
              verify_prepared_image(&link, prepared, always_go_on, ignore_progress, &detail));
    // With a start position of 0, rfind can match only at the beginning, which makes this a test
    // of the prefix. The count that follows is not checked.
    EXPECT_EQ(detail.rfind("read-back stopped after ", 0), 0u) << detail;
    release_prepared_image(&prepared);
    unlink(path.c_str());
}
