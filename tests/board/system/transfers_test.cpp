// Firmware images over the bulk endpoints: byte identity at the boundary sizes, partial reads, and
// transfers cut by a replacement, a restart, a host disconnect or a suspend, after which the daemon
// still runs and the next transfer is byte-identical.
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "board_support.h"

namespace {

constexpr size_t MiB = 1048576;

class ImageSize : public LinkedBoardTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ImageSize, UploadAndDownloadAreByteIdentical) {
    const auto image = random_bytes(GetParam(), GetParam());
    upload_and_check(&link_, image);
    std::vector<uint8_t> back;
    EXPECT_EQ(PELKO_OK, download(&link_, image.size(), &back));
    EXPECT_EQ("", describe_difference(image, back)) << "download of the image's length";
    EXPECT_EQ(PELKO_OK, download(&link_, 0, &back));
    EXPECT_EQ("", describe_difference(image, back)) << "download of the whole image";
    EXPECT_TRUE(daemon_running());
}

INSTANTIATE_TEST_SUITE_P(Board, ImageSize,
                         ::testing::Values(0, 1, 511, 512, 513, 511999, 512000, 512001, MiB - 1, MiB, MiB + 1,
                                           20 * MiB));

class Transfers : public LinkedBoardTest {
  protected:
    void vendor(unsigned operation, const vendor_request& request) {
        std::vector<uint8_t> reply;
        std::string detail;
        ASSERT_EQ(PELKO_OK, run_vendor_request(&link_, operation, request, &reply, &detail)) << detail;
    }
    // Raw bulk transfer of part of a stream; the count of bytes moved.
    int bulk(uint8_t endpoint, uint8_t* data, int length) {
        int moved = 0;
        EXPECT_EQ(LIBUSB_SUCCESS, libusb_bulk_transfer(link_.handle, endpoint, data, length, &moved, 15000));
        return moved;
    }
    // After whatever came before: the daemon runs and images move byte-identical both ways.
    void expect_next_transfers_identical(uint64_t seed) {
        EXPECT_TRUE(daemon_running());
        const auto image = random_bytes(MiB + 17, seed);
        upload_and_check(&link_, image);
        std::vector<uint8_t> back;
        EXPECT_EQ(PELKO_OK, download(&link_, 0, &back));
        EXPECT_EQ("", describe_difference(image, back));
    }
};

// Lengths that use each field of the request: wIndex, wValue and the high nibble of bRequest. A
// length beyond the image's end gets the whole image.
TEST_F(Transfers, PartialReadsUseEveryBitOfTheLength) {
    const auto image = random_bytes(MiB + 1, 3);
    upload_and_check(&link_, image);
    const uint64_t lengths[] = {
        1000, 0x10000, 0x12345, 2 * 512000, MiB + 1, (uint64_t{1} << 32) + 513, PELKO_READ_LENGTH_MAX, 700};
    for (uint64_t length : lengths) {
        std::vector<uint8_t> back;
        EXPECT_EQ(PELKO_OK, download(&link_, length, &back)) << length;
        size_t expected = static_cast<size_t>(std::min<uint64_t>(length, image.size()));
        EXPECT_EQ("", describe_difference(
                          {image.begin(), image.begin() + static_cast<std::ptrdiff_t>(expected)}, back))
            << "length " << length;
    }
}

// A read-back right after a read, as a tool verifies twice or reads again at once: the second
// request may reach the board before it has closed the first download, which it then replaces;
// the new download must not be cut by the hand-over.
TEST_F(Transfers, BackToBackDownloads) {
    const auto image = random_bytes(511, 15);
    upload_and_check(&link_, image);
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> back;
        for (uint64_t length : {uint64_t{511}, uint64_t{0}}) {
            EXPECT_EQ(PELKO_OK, download(&link_, length, &back));
            ASSERT_EQ("", describe_difference(image, back)) << "round " << round << ", length " << length;
        }
    }
}

// Uploads one after another, each checked at once, as a flashing station does board after board.
TEST_F(Transfers, BackToBackUploads) {
    for (int round = 0; round < 30; ++round) {
        const auto image = random_bytes(round % 2 ? 511 : 300000, 100 + round);
        upload_and_check(&link_, image);
        ASSERT_FALSE(HasFailure()) << "round " << round;
    }
}

// A host may close an upload with one zero-length packet and read the image back at once: the read
// finds every byte, the upload's last full chunk included. Whole chunks and sizes that end in a short
// packet; --gtest_repeat gives more rounds.
TEST_F(Transfers, ReadBackRightAfterOneClosingPacketFindsEveryByte) {
    const size_t sizes[] = {MiB, 2 * MiB, MiB + 1000, 2 * MiB + 511, 3 * MiB};
    for (int round = 0; round < 2; ++round) {
        for (size_t size : sizes) {
            const auto image = random_bytes(size, size + round);
            ASSERT_TRUE(upload_closed_by_one_packet(&link_, image));
            std::vector<uint8_t> back;
            EXPECT_EQ(PELKO_OK, download(&link_, size, &back));
            ASSERT_EQ("", describe_difference(image, back)) << "round " << round << ", " << size << " bytes";
        }
    }
    EXPECT_EQ(std::string::npos, daemon_stderr().find("still open for writing"))
        << "the host closed each upload";
}

// A second upload opened while the first is unfinished replaces it: the image is the second one.
TEST_F(Transfers, UploadReplacedMidStream) {
    auto first = random_bytes(300100, 4); // ends in a short packet, so the board has written it
    vendor(ORLIX_WRITE_FIRMWARE, make_vendor_request(ORLIX_WRITE_FIRMWARE));
    EXPECT_EQ(static_cast<int>(first.size()),
              bulk(PELKO_EP_BULK_OUT, first.data(), static_cast<int>(first.size())));
    upload_and_check(&link_, random_bytes(600000, 5));
    EXPECT_NE(std::string::npos,
              daemon_stderr().find("Block device still open for writing, close it first!\n"));
    expect_next_transfers_identical(6);
}

// Bulk data that arrives while no upload is open is read and dropped: it reaches no file, and the
// upload that follows is whole.
TEST_F(Transfers, DataWithoutAnOpenUploadIsDropped) {
    const auto image = random_bytes(200000, 11);
    write_file(FIRMWARE_PATH, image);
    auto stray = random_bytes(100000, 12);
    EXPECT_EQ(static_cast<int>(stray.size()),
              bulk(PELKO_EP_BULK_OUT, stray.data(), static_cast<int>(stray.size())));
    EXPECT_TRUE(wait_stdout_count("No output file, ignore these bytes. Keep reading to empty the buffer.\n",
                                  1, 5000));
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH)));
    expect_next_transfers_identical(13);
}

// The image may be a block device, as on the board: here the card behind /dev/mmcblk0.
TEST_F(Transfers, ImageOnABlockDevice) {
    ASSERT_EQ(0, shell("rm -f /tmp/firmware && ln -s /dev/mmcblk0 /tmp/firmware"));
    const auto image = random_bytes(3 * MiB + 5, 14);
    EXPECT_EQ(PELKO_OK, upload(&link_, image));
    std::vector<uint8_t> on_card(image.size());
    std::ifstream("/dev/mmcblk0", std::ios::binary)
        .read(reinterpret_cast<char*>(on_card.data()), on_card.size());
    EXPECT_EQ("", describe_difference(image, on_card)) << "the card's first bytes";
    std::vector<uint8_t> back;
    EXPECT_EQ(PELKO_OK, download(&link_, image.size(), &back));
    EXPECT_EQ("", describe_difference(image, back));
    ASSERT_EQ(0, shell("rm /tmp/firmware"));
}

// A download opened while another is under way starts the image afresh: no byte of the old one
// reaches the host after the new request, and reading never changes the image.
TEST_F(Transfers, DownloadReplacedMidStream) {
    const auto image = random_bytes(3 * MiB, 7);
    upload_and_check(&link_, image);
    vendor(ORLIX_READ_FIRMWARE, make_read_firmware_request(0));
    std::vector<uint8_t> part(MiB);
    EXPECT_EQ(static_cast<int>(MiB), bulk(PELKO_EP_BULK_IN, part.data(), static_cast<int>(part.size())));
    std::vector<uint8_t> back;
    EXPECT_EQ(PELKO_OK, download(&link_, image.size(), &back));
    EXPECT_EQ("", describe_difference(image, back)) << "the download that replaced the first";
    EXPECT_EQ("", describe_difference(image, read_file(FIRMWARE_PATH))) << "the image after the downloads";
    expect_next_transfers_identical(8);
}

enum class fault { restart, set_interface, disconnect, suspend };

struct link_fault {
    const char* name;
    bool upload; // the transfer that the fault cuts
    fault kind;
};

class LinkFault : public Transfers, public ::testing::WithParamInterface<link_fault> {
  protected:
    // Runs a 20 MiB transfer on its own thread until some of it has moved, then applies the fault. A
    // download asks for the image's length, so only the board can end it before the host's time limit
    // (shortened here to 2 s).
    pelko_status cut_running_transfer(const std::vector<uint8_t>& image) {
        std::atomic<uint64_t> done{0};
        pelko_status status = PELKO_OK;
        std::thread transfer([&] {
            std::string detail;
            auto progress = [&](uint64_t bytes) { done = bytes; };
            // A host that takes its time, so the fault lands well inside the stream even when a loaded
            // build machine slows the board's answer to the fault (about 3 s for the rest of the stream).
            constexpr useconds_t host_pause_us = 20000;
            if (GetParam().upload) {
                auto source = bytes_source(image);
                auto slow_source = [&](uint8_t* buffer, size_t length) {
                    usleep(host_pause_us);
                    return source(buffer, length);
                };
                status = upload_image(&link_, image.size(), slow_source, progress, &detail);
            } else {
                download_outcome outcome{};
                link_.timeouts.bulk_ms = 2000;
                auto slow_sink = [](const uint8_t*, size_t) {
                    usleep(host_pause_us);
                    return PELKO_OK;
                };
                status = download_image(&link_, image.size(), slow_sink, progress, &outcome, &detail);
                if (status == PELKO_OK && outcome.bytes < image.size()) status = PELKO_ERROR_SHORT_IMAGE;
            }
        });
        bool moving = false;
        for (int i = 0; i < 1500 && !moving; ++i) {
            moving = done >= 2 * MiB;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(moving) << "the transfer did not get going";
        auto cut = std::chrono::steady_clock::now();
        apply_fault();
        transfer.join();
        std::chrono::duration<double, std::milli> ended = std::chrono::steady_clock::now() - cut;
        std::cout << "transfer cut by " << GetParam().name << ": " << pelko_status_name(status) << " after "
                  << done << " bytes, " << ended.count() << " ms after the cut" << std::endl;
        if (GetParam().kind == fault::set_interface && !GetParam().upload && status != PELKO_OK) {
            // A chunk it cut ends the download, and the board ends the host's stream at once.
            EXPECT_EQ(PELKO_ERROR_SHORT_IMAGE, status) << "the board ends the host's stream";
            EXPECT_LT(ended.count(), 1000) << "well within the host's time limit";
        }
        if (GetParam().kind == fault::restart && !GetParam().upload) {
            // The endpoint's reset fails the host's transfers in flight, or its stream falls silent while
            // the board still answers: a cut stream, never a time-out.
            EXPECT_TRUE(status == PELKO_ERROR_IO || status == PELKO_ERROR_SHORT_IMAGE)
                << pelko_status_name(status);
        }
        return status;
    }

    void apply_fault() {
        if (GetParam().kind == fault::restart) {
            // SET_CONFIGURATION 1 again, as a host that re-selects the configuration sends it.
            EXPECT_EQ(0, libusb_control_transfer(link_.handle, 0x00, LIBUSB_REQUEST_SET_CONFIGURATION, 1, 0,
                                                 nullptr, 0, 5000));
        } else if (GetParam().kind == fault::set_interface) {
            // Sent as it is, so the host's own stack leaves its transfers queued.
            EXPECT_EQ(0, libusb_control_transfer(link_.handle, LIBUSB_RECIPIENT_INTERFACE,
                                                 LIBUSB_REQUEST_SET_INTERFACE, 0, 0, nullptr, 0, 5000));
        } else if (GetParam().kind == fault::disconnect) {
            std::string disable = board_port_disable_file();
            ASSERT_FALSE(disable.empty());
            size_t disconnects = stdout_count("EP0 DISCONNECT\n");
            std::ofstream(disable) << "1\n";
            EXPECT_TRUE(wait_board_gone(10000));
            EXPECT_TRUE(wait_stdout_count("EP0 DISCONNECT\n", disconnects + 1, 10000));
            std::ofstream(disable) << "0\n";
        }
    }

    // Leaves a transfer open and unfinished, lets the host suspend the idle board and wakes it again.
    void suspend_with_open_transfer(const std::vector<uint8_t>& image) {
        std::vector<uint8_t> part(2 * MiB + 100);
        if (GetParam().upload) {
            vendor(ORLIX_WRITE_FIRMWARE, make_vendor_request(ORLIX_WRITE_FIRMWARE));
            std::copy_n(image.begin(), part.size(), part.begin());
            EXPECT_EQ(static_cast<int>(part.size()),
                      bulk(PELKO_EP_BULK_OUT, part.data(), static_cast<int>(part.size())));
        } else {
            vendor(ORLIX_READ_FIRMWARE, make_read_firmware_request(0));
            EXPECT_EQ(static_cast<int>(2 * MiB),
                      bulk(PELKO_EP_BULK_IN, part.data(), static_cast<int>(2 * MiB)));
        }
        close_board(&link_);
        std::string power = board_sysfs_dir() + "/power/";
        ASSERT_EQ(0, shell("echo 0 > " + power + "autosuspend_delay_ms && echo auto > " + power + "control"));
        EXPECT_TRUE(wait_stdout_count("Suspend Request!\n", 1, 20000)) << "the board was not suspended";
        EXPECT_EQ(0, shell("for i in $(seq 100); do grep -qx suspended " + power +
                           "runtime_status && exit 0; sleep 0.1; done; exit 1"))
            << "the host did not suspend the board";
    }
};

TEST_P(LinkFault, DaemonSurvivesAndTheNextTransferIsByteIdentical) {
    const auto image = random_bytes(20 * MiB, 9);
    if (!GetParam().upload) upload_and_check(&link_, image);
    pelko_status status = PELKO_OK;
    if (GetParam().kind == fault::suspend) {
        suspend_with_open_transfer(image);
    } else {
        status = cut_running_transfer(image);
        close_board(&link_);
    }
    ASSERT_TRUE(wait_configured(0x2712, 20000)) << "the board did not come back";
    const auto landed = read_file(FIRMWARE_PATH);
    if (!GetParam().upload) {
        EXPECT_EQ("", describe_difference(image, landed)) << "a download changed the image";
    } else if (GetParam().kind == fault::suspend) {
        EXPECT_EQ("", describe_difference({image.begin(), image.begin() + 2 * MiB + 100}, landed));
    } else if (GetParam().kind == fault::disconnect) {
        // What arrived before the port went off lies at its place; nothing else was written.
        ASSERT_LE(landed.size(), image.size());
        EXPECT_TRUE(std::equal(landed.begin(), landed.end(), image.begin())) << "not the image's first bytes";
    } else if (daemon_stderr().find("Upload withdrawn: its bulk OUT read was interrupted") !=
               std::string::npos) {
        // The read the daemon cut may have lost data: the host's verification must fail.
        EXPECT_NE(image, landed) << "a cut upload looks complete";
    } else if (status == PELKO_OK) {
        EXPECT_EQ("", describe_difference(image, landed)) << "an upload the host saw succeed";
    }
    open_link(&link_); // a fresh libusb context sees the board after it enumerated again
    expect_next_transfers_identical(10);
}

INSTANTIATE_TEST_SUITE_P(Board, LinkFault,
                         ::testing::Values(link_fault{"UploadRestart", true, fault::restart},
                                           link_fault{"DownloadRestart", false, fault::restart},
                                           link_fault{"UploadSetInterface", true, fault::set_interface},
                                           link_fault{"DownloadSetInterface", false, fault::set_interface},
                                           link_fault{"UploadDisconnect", true, fault::disconnect},
                                           link_fault{"DownloadDisconnect", false, fault::disconnect},
                                           link_fault{"UploadSuspend", true, fault::suspend},
                                           link_fault{"DownloadSuspend", false, fault::suspend}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
