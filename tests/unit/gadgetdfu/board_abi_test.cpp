// What the board's 32-bit ARM processor expects of the words the daemon shares with the kernel and
// between its threads. Built by the native and the armhf builds alike; the armhf run is the one that
// speaks for the board.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/usb/gadgetfs.h>
#include <sys/ioctl.h>

#include <cstddef>

#include "image_slot.h"
#include "transfer_channel.h"

struct platform_abi {
    unsigned long blkgetsize64; // the flash size request as the board's kernel decodes it
    size_t ssize_bytes;         // write_all's length and result
};

#if defined(__arm__)
constexpr platform_abi expected_abi{0x80041272, 4};
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr platform_abi expected_abi{0x80081272, 8};
#endif

TEST(BoardAbi, RequestNumbersAndWordSizesMatchThePlatform) {
#if defined(__arm__) || defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(static_cast<unsigned long>(BLKGETSIZE64), expected_abi.blkgetsize64);
    EXPECT_EQ(sizeof(ssize_t), expected_abi.ssize_bytes);
#else
    GTEST_SKIP() << "no recorded values for this processor";
#endif
}

TEST(BoardAbi, FileOffsetsAreSixtyFourBits) {
    // Images past 2 GiB: without this a 32-bit open fails (EOVERFLOW) and a write past it raises SIGXFSZ.
    EXPECT_EQ(sizeof(off_t), 8u);
}

TEST(BoardAbi, GadgetfsRecordsHaveTheKernelLayout) {
    EXPECT_EQ(sizeof(usb_ctrlrequest), 8u);
    EXPECT_EQ(sizeof(usb_gadgetfs_event), 12u);
    EXPECT_EQ(offsetof(usb_gadgetfs_event, type), 8u);
    EXPECT_EQ(offsetof(usb_ctrlrequest, wLength), 6u);
}

TEST(BoardAbi, SharedWordsAreLockFreeAndAligned) {
    // A 64-bit word split over two locked halves or two plain stores could be read half written.
    EXPECT_TRUE(readSize.is_lock_free());
    EXPECT_TRUE(totalBytesRead.is_lock_free());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&readSize) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&totalBytesRead) % 8, 0u);
    EXPECT_TRUE(thread_args.stop.is_lock_free());
    EXPECT_TRUE(fdRFirmware.is_lock_free());
    EXPECT_TRUE(fdFirmware.is_lock_free());
}
