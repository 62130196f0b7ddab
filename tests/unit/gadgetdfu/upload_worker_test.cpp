// The upload worker on a packet socket standing in for the bulk OUT endpoint file: what it drops, what
// it writes, how a zero-length packet ends an upload, and byte identity at the buffer boundaries.
#include "pelko_protocol.h"
#include "worker_fixture.h"

namespace {

using UploadWorker = WorkerTest;

TEST_F(UploadWorker, DropsWhatArrivesWhileNoUploadIsOpen) {
    ASSERT_TRUE(write_file(image, "keep"));
    const uint8_t junk[3] = {1, 2, 3};
    send_packet(junk, 3);
    send_packet(nullptr, 0);
    send_packet(junk, 1);
    ASSERT_TRUE(eventually([&] { return drained(); }));
    // Still published as it was; a later upload starts clean.
    EXPECT_EQ(fdFirmware.load(), 0);
    open_upload();
    send_image({'n', 'e', 'w'});
    ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; }));
    stop();
    EXPECT_EQ(read_file(image), (std::vector<uint8_t>{'n', 'e', 'w', 'p'}));
    EXPECT_EQ(count_lines(log.out, "No output file, ignore these bytes. Keep reading to empty the buffer."),
              3u);
    EXPECT_EQ(count_lines(log.out, "RX Thread read data done from usb: 0"), 2u);
}

TEST_F(UploadWorker, WritesEachChunkAndAZeroLengthPacketEndsTheUpload) {
    std::vector<uint8_t> bytes = random_bytes(1304, 1);
    open_upload();
    send_packet(bytes.data(), 1000);
    send_packet(bytes.data() + 1000, 300);
    send_packet(bytes.data() + 1300, 4);
    send_packet(nullptr, 0);
    ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; }));
    // With the upload closed, the next data is dropped.
    send_packet(bytes.data(), 10);
    ASSERT_TRUE(eventually([&] { return drained(); }));
    stop();
    EXPECT_EQ(read_file(image), bytes);
    {
        std::lock_guard guard(fsync_sizes_lock);
        EXPECT_EQ(fsync_sizes, (std::vector<off_t>{1000, 1300, 1304, 1304})) << "each chunk, then the end";
    }
    std::string expected_chunks;
    for (int n : {1000, 300, 4})
        expected_chunks +=
            "RX Thread read data done from usb: " + std::to_string(n) + "\nRead " + std::to_string(n) +
            " bytes from USB\nRX Thread writing to disk: " + std::to_string(n) +
            "\nwrite_all to disk to_write: " + std::to_string(n) +
            "\nwrite_all to disk bytesWritten: " + std::to_string(n) + "\nRX Thread write to disk done " +
            std::to_string(n) + "\nWrite status " + std::to_string(n) + " (...)\n";
    std::string written;
    for (size_t at = 0;
         (at = log.out.find("RX Thread read data done from usb: ", at)) != std::string::npos;) {
        size_t end = std::min(log.out.find("RX Thread waiting for data from usb\n", at),
                              log.out.find("RX Thread exiting\n", at));
        written += log.out.substr(at, end - at);
        at = end;
    }
    // The status line shows whatever the last error number was.
    for (size_t at = 0; (at = written.find("Write status ", at)) != std::string::npos; ++at) {
        size_t open = written.find(" (", at), end = written.find('\n', at);
        written.replace(open, end - open, " (...)");
    }
    EXPECT_EQ(written, expected_chunks +
                           "RX Thread read data done from usb: 0\nRX Thread read 0 bytes from usb\n" +
                           "RX Thread read data done from usb: 10\n"
                           "No output file, ignore these bytes. Keep reading to empty the buffer.\n");
}

TEST_F(UploadWorker, AnImageThatCannotBeWrittenIsClosedAndWithdrawn) {
    open_unwritable_upload();
    const int fd = fdFirmware.load();
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    send_packet(data, 5);
    ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; }));
    stop();
    EXPECT_EQ(count_lines(log.err, "write error: Bad file descriptor"), 101u);
    EXPECT_EQ(count_lines(log.err, "write error"), 1u);
    EXPECT_EQ(count_lines(log.out, "RX Thread write to disk done -1"), 1u);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(read_file(image).empty());
    std::lock_guard guard(fsync_sizes_lock);
    EXPECT_EQ(fsync_sizes.size(), 1u) << "flushed before it is closed";
}

TEST_F(UploadWorker, ImagesArriveByteIdentical) {
    int send_buffer = 4 * 1048576; // room for a packet of a whole chunk
    ASSERT_EQ(setsockopt(host_out, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer), 0);
    // Packets of the size of a full-speed host's largest transfer, and of whole chunks that the writer
    // stores while the worker reads the next; each with a short last one.
    for (size_t packet : {200000, 1048576}) {
        for (size_t size : boundary_sizes) {
            std::vector<uint8_t> bytes = random_bytes(size, static_cast<unsigned>(size));
            ASSERT_EQ(truncate(image.c_str(), 0), 0);
            open_upload();
            send_image(bytes, packet);
            ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; })) << size;
            EXPECT_TRUE(read_file(image) == bytes) << size << " " << packet;
        }
    }
}

// On a block device the chunks of whole pages go straight from the buffer (O_DIRECT), and the flag is
// dropped again after each: the last chunk, of any length, goes through the page cache, where the
// device would refuse it directly. The image file stands in for the device.
TEST_F(UploadWorker, OnABlockDeviceOnlyWholePagesAreWrittenDirect) {
    struct stat status = {};
    ASSERT_EQ(stat(image.c_str(), &status), 0);
    SKIP_UNLESS_DIRECT_IO(image);
    block_device_inode.store(status.st_ino);
    allow_chunk_packets();
    std::vector<uint8_t> bytes = random_bytes(2 * PELKO_UPLOAD_CHUNK + 1000, 5);
    open_upload();
    send_image(bytes, PELKO_UPLOAD_CHUNK);
    ASSERT_TRUE(eventually([&] { return fdFirmware.load() == 0; }));
    stop();
    EXPECT_TRUE(read_file(image) == bytes);
    std::lock_guard guard(block_device_writes_lock);
    EXPECT_EQ(block_device_writes,
              (std::vector<block_device_write>{
                  {PELKO_UPLOAD_CHUNK, true}, {PELKO_UPLOAD_CHUNK, true}, {1000, false}}));
}

TEST_F(UploadWorker, AnEndpointOutOfSelectsRangeEndsBothWorkers) {
    stop();
    for (int fd : {-1, FD_SETSIZE}) {
        output_capture out_of_range_capture;
        start_workers(-1, fd);
        EXPECT_TRUE(eventually([] { return worker_parked(upload_slot) && worker_parked(download_slot); }));
        stop_workers();
        captured_output out_of_range = out_of_range_capture.finish();
        EXPECT_NE(out_of_range.out.find("RX Thread got data from usb: -1\nRX Thread exiting\n"),
                  std::string::npos)
            << fd;
        EXPECT_EQ(count_lines(out_of_range.err, "rx select error!"), 1u) << fd;
        EXPECT_EQ(count_lines(out_of_range.err, "tx select error!"), 1u) << fd;
    }
}

} // namespace
