// The download worker on a stream socket standing in for the bulk IN endpoint file: chunking by the
// requested length, how each download ends on the endpoint, and byte identity.
#include <linux/usb/gadgetfs.h>

#include "worker_fixture.h"

namespace {

// One download and its expected course. chunks lists the size of each write, and their sum is what
// the host receives. A read_size of 0 sets no length, so the image runs to its end.
struct download_case {
    const char* name;
    size_t image_size;
    uint64_t read_size;
    std::vector<int> chunks;
    bool ends_at_end_of_file; // otherwise at the requested length
    bool ends_stream;         // with a zero-length packet: it ends short of the length, in whole packets
};

class Download : public WorkerTest, public ::testing::WithParamInterface<download_case> {};

TEST_P(Download, SendsChunksAndEndsOnTheEndpoint) {
    const download_case& c = GetParam();
    std::vector<uint8_t> bytes = random_bytes(c.image_size, 7);
    ASSERT_TRUE(write_file(image, bytes));
    size_t sent = 0;
    for (int n : c.chunks)
        sent += static_cast<size_t>(n);
    open_download(c.read_size);
    std::vector<uint8_t> received = receive(sent);
    // The worker puts fdRFirmware back to 0 when a download is over. Checking for surplus bytes
    // before that could pass merely because they had not been sent yet.
    ASSERT_TRUE(eventually([&] { return fdRFirmware.load() == 0; }));
    EXPECT_EQ(pending_in(), 0u);
    stop();
    EXPECT_TRUE(received == std::vector<uint8_t>(bytes.begin(), bytes.begin() + sent));
    EXPECT_EQ(totalBytesRead.load(), sent);
    EXPECT_EQ(readSize.load(), c.read_size);

    std::string expected;
    size_t at = 0;
    char line[128];
    for (int n : c.chunks) {
        at += static_cast<size_t>(n);
        // The running total already includes this chunk, so stepping back n bytes finds its start.
        // For chunks of 512000, 512000 and 100 the logged totals are 512000, 1024000 and 1024100.
        const uint8_t* b = bytes.data() + at - n;
        // The log shows four leading bytes only when the chunk has them. With three bytes or fewer
        // it shows just the first.
        if (n > 3)
            snprintf(line, sizeof line, "write %d bytes to usb: %02x %02x %02x %02x (totalBytesRead: %zu)\n",
                     n, b[0], b[1], b[2], b[3], at);
        else
            snprintf(line, sizeof line, "write %d bytes to usb: %02x (totalBytesRead: %zu)\n", n, b[0], at);
        expected += line;
    }
    std::string chunk_lines;
    // Picks out the lines that begin with "write " and skips the word inside other lines. Stepping
    // one byte past such a hit keeps the search moving.
    for (size_t from = 0; (from = log.out.find("write ", from)) != std::string::npos;) {
        if (from == 0 || log.out[from - 1] == '\n') {
            size_t end = log.out.find('\n', from);
            chunk_lines += log.out.substr(from, end + 1 - from);
            from = end;
        } else {
            ++from;
        }
    }
    EXPECT_EQ(chunk_lines, expected);
    if (c.ends_at_end_of_file) {
        EXPECT_EQ(count_lines(log.err, "End of file or read error 0(Success)"), 1u);
        EXPECT_EQ(log.out.find("TX Thread read all bytes"), std::string::npos);
    } else {
        EXPECT_EQ(count_lines(log.out, "TX Thread read all bytes from disk (" + std::to_string(sent) + ")"),
                  1u);
        EXPECT_EQ(log.err.find("End of file"), std::string::npos);
    }
    // The order matters. With length 5000 and a 1024-byte image, the data fills two 512-byte
    // packets exactly, so only a zero-length packet tells the host that no more will come. An
    // image of 512100 bytes ends in a short packet of 100, which does that by itself.
    std::vector<unsigned long> ending = {GADGETFS_FIFO_FLUSH, GADGETFS_CLEAR_HALT};
    if (c.ends_stream) ending.insert(ending.begin(), ZERO_LENGTH_PACKET);
    EXPECT_EQ(requests_on(worker_in), ending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Download,
    ::testing::Values(
        download_case{"whole_image", 1024100, 0, {512000, 512000, 100}, true, false},
        download_case{"whole_image_of_whole_packets", 1024000, 0, {512000, 512000}, true, false},
        download_case{"length_within_a_chunk", 2000000, 1000, {1000}, false, false},
        download_case{"length_of_two_chunks", 1100000, 1024000, {512000, 512000}, false, false},
        download_case{"length_beyond_the_image", 512100, 600000, {512000, 100}, true, false},
        download_case{"length_beyond_an_image_of_whole_packets", 1024, 5000, {1024}, true, true},
        download_case{"length_beyond_an_empty_image", 0, 100, {}, true, true},
        download_case{"empty_image", 0, 0, {}, true, false},
        download_case{"three_bytes", 3, 0, {3}, true, false}),
    [](const ::testing::TestParamInfo<download_case>& param) { return std::string(param.param.name); });

using DownloadWorker = WorkerTest;

// The downloads follow one another without a stop between them, so a worker that kept state from
// the last one would show here. Length 0 and the exact size must deliver the same bytes.
TEST_F(DownloadWorker, ImagesLeaveByteIdentical) {
    for (size_t size : boundary_sizes) {
        std::vector<uint8_t> bytes = random_bytes(size, static_cast<unsigned>(size) + 1);
        ASSERT_TRUE(write_file(image, bytes));
        for (uint64_t length : {uint64_t{0}, uint64_t{size}}) {
            open_download(length);
            EXPECT_TRUE(receive(size) == bytes) << size << " " << length;
            ASSERT_TRUE(eventually([&] { return fdRFirmware.load() == 0; })) << size;
            EXPECT_EQ(pending_in(), 0u) << size;
        }
    }
}

// -1 marks a failed open, as opposed to the 0 of a finished download. The worker must neither
// touch the endpoint nor overwrite the -1, even when it is stopped.
TEST_F(DownloadWorker, AFailedOpenIsNoDownload) {
    unlink(image.c_str());
    open_download(0);
    EXPECT_EQ(fdRFirmware.load(), -1);
    ASSERT_TRUE(eventually(download_worker_rests));
    stop();
    EXPECT_EQ(pending_in(), 0u);
    EXPECT_EQ(fdRFirmware.load(), -1);
    EXPECT_TRUE(requests_on(worker_in).empty());
}

} // namespace
