// Stopping, pausing and replacing transfers under running workers: blocked endpoint transfers are
// interrupted, no stale chunk reaches the host and no byte reaches the wrong image.
#include <dirent.h>
#include <linux/usb/gadgetfs.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>

#include "fake_ep0.h"
#include "pelko_protocol.h"
#include "setup_dispatch.h"
#include "vendor_protocol.h"
#include "worker_fixture.h"

namespace {

using WorkerControl = WorkerTest;

// What is under way when a stop comes, and what the stop leaves behind.
enum class under_way { blocked_read, open_upload, blocked_write };

struct stop_case {
    const char* name;
    under_way state;
    std::vector<std::string> out_lines, err_lines; // each logged once
};

class WorkerStop : public WorkerTest, public ::testing::WithParamInterface<stop_case> {};

// A stop interrupts a blocked endpoint transfer, parks both workers, closes both endpoint files, keeps
// an open upload published and ends a download it cut.
TEST_P(WorkerStop, ParksTheWorkersAndClosesTheEndpointFiles) {
    const stop_case& c = GetParam();
    int upload = 0;
    switch (c.state) {
    case under_way::blocked_read:
        selects_made_ready.store(0);
        select_always_ready.store(true); // as on the endpoint file: the read waits for the host
        ASSERT_TRUE(eventually([] { return selects_made_ready.load() > 0; }));
        break;
    case under_way::open_upload: {
        const uint8_t junk = 0;
        send_packet(&junk, 1);
        ASSERT_TRUE(eventually([&] { return drained(); })); // the worker runs
        open_upload();
        upload = fdFirmware.load();
        break;
    }
    case under_way::blocked_write:
        ASSERT_TRUE(write_file(image, random_bytes(3 * 512000, 3)));
        open_download(0);
        // Nobody reads: the worker blocks once the socket is full.
        ASSERT_TRUE(eventually([&] { return pending_in() > 0; }));
        break;
    }
    stop_workers();
    // A worker that the stop found in storage work (the download's read-ahead) parks once that ends,
    // and logs its end then.
    EXPECT_TRUE(eventually([] { return worker_parked(upload_slot) && worker_parked(download_slot); }));
    stop(); // keeps what the workers logged
    EXPECT_FALSE(workers_running());
    EXPECT_EQ(thread_args.fd_out.load(), -1);
    EXPECT_EQ(thread_args.fd_in.load(), -1);
    EXPECT_EQ(fcntl(worker_out, F_GETFD), -1);
    EXPECT_EQ(fcntl(worker_in, F_GETFD), -1);
    EXPECT_EQ(fdFirmware.load(), upload);
    EXPECT_EQ(fdRFirmware.load(), 0);
    for (const std::string& line : c.out_lines)
        EXPECT_EQ(count_lines(log.out, line), 1u) << line;
    for (const std::string& line : c.err_lines)
        EXPECT_EQ(count_lines(log.err, line), 1u) << line;
}

const std::vector<std::string> worker_ends = {"Starting RX thread: 0", " RX Thread exiting",
                                              "Starting TX thread", " TX Thread exiting"};

std::vector<std::string> with_worker_ends(std::vector<std::string> lines) {
    lines.insert(lines.end(), worker_ends.begin(), worker_ends.end());
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerStop,
    ::testing::Values(
        stop_case{"blocked_read",
                  under_way::blocked_read,
                  {"RX Thread read data done from usb: -1", "RX Thread exiting"},
                  with_worker_ends({})},
        stop_case{"open_upload", under_way::open_upload, {"RX Thread exiting"}, with_worker_ends({})},
        stop_case{"blocked_write",
                  under_way::blocked_write,
                  {"RX Thread exiting"},
                  with_worker_ends({"write error: Interrupted system call", "write to usb failed"})}),
    [](const ::testing::TestParamInfo<stop_case>& param) { return std::string(param.param.name); });

// The kernel drops what an interrupted endpoint read had taken, so a pause that cuts an upload's read
// ends the upload: what the host sends afterwards reaches no image, and the image holds only what was
// written and flushed before.
// The signals each of the daemon's threads other than the main one blocks (name, mask), as the kernel
// sees them.
std::vector<std::pair<std::string, uint64_t>> worker_signal_masks() {
    std::vector<std::pair<std::string, uint64_t>> masks;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* task = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::string name = read_text(dir + "/comm");
        if (name.rfind("pelko-", 0) != 0) continue;
        name.pop_back(); // its newline
        const std::string status = read_text(dir + "/status");
        const size_t at = status.find("SigBlk:\t");
        if (at != std::string::npos)
            masks.emplace_back(name, std::stoull(status.substr(at + 8, 16), nullptr, 16));
    }
    closedir(tasks);
    return masks;
}

// A signal sent to the process goes to the main thread: one that woke a worker would cut its endpoint
// transfer short, as the daemon's own interrupt does. SIGCHLD, for one, comes when a command the main
// thread ran with system() ends, and system() blocks it in the main thread meanwhile.
TEST_F(WorkerControl, SignalsSentToTheProcessNeverWakeAWorker) {
    // A thread's mask is its own once it runs its routine: the storage helpers have named themselves.
    std::vector<std::pair<std::string, uint64_t>> masks;
    ASSERT_TRUE(eventually([&] {
        masks = worker_signal_masks();
        return std::count_if(masks.begin(), masks.end(),
                             [](const auto& m) { return m.first == "pelko-storage"; }) >= 2;
    })) << "both workers' storage helpers";
    for (const auto& [name, blocked] : masks) {
        for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGWINCH, SIGPIPE})
            EXPECT_TRUE(blocked & (uint64_t(1) << (signal - 1))) << name << " takes " << strsignal(signal);
        EXPECT_FALSE(blocked & (uint64_t(1) << (SIGUSR1 - 1))) << name << ": the daemon's interrupt";
    }
}

TEST_F(WorkerControl, APauseThatCutsAnUploadsReadWithdrawsTheUpload) {
    select_always_ready.store(true);
    std::vector<uint8_t> bytes = random_bytes(3000, 5);
    open_upload();
    send_packet(bytes.data(), 1000);
    ASSERT_TRUE(eventually([&] { // written and flushed; the next read waits for the host
        std::scoped_lock guard(upload_slot.lock, fsync_sizes_lock);
        return fsync_sizes.size() == 1 && upload_slot.phase == WORKER_ENDPOINT_IO;
    }));
    pause_workers();
    EXPECT_EQ(fdFirmware.load(), 0);
    send_image({bytes.begin() + 1000, bytes.end()}, 1000);
    resume_workers();
    ASSERT_TRUE(eventually([&] { return drained(); }));
    stop();
    EXPECT_EQ(read_file(image), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1000));
    EXPECT_EQ(
        count_lines(log.err, "Upload withdrawn: its bulk OUT read was interrupted and may have lost data"),
        1u);
    EXPECT_EQ(count_lines(log.out, "No output file, ignore these bytes. Keep reading to empty the buffer."),
              3u);
}

// A download whose chunk a pause cuts ends after resume with a zero-length packet, so the host stops
// waiting for the rest; a download opened while paused waits for resume.
TEST_F(WorkerControl, APauseCutsADownloadThatEndsTheHostsStreamAfterResume) {
    ASSERT_TRUE(write_file(image, random_bytes(3 * 512000, 9)));
    open_download(0);
    ASSERT_TRUE(eventually([&] { return pending_in() > 0; }));
    pause_workers();
    EXPECT_TRUE(requests_on(worker_in).empty()) << "nothing on the endpoint while paused";
    receive(pending_in());
    resume_workers();
    ASSERT_TRUE(eventually([&] { return fdRFirmware.load() == 0; }));
    EXPECT_EQ(requests_on(worker_in),
              (std::vector<unsigned long>{ZERO_LENGTH_PACKET, GADGETFS_FIFO_FLUSH, GADGETFS_CLEAR_HALT}));

    std::vector<uint8_t> next = random_bytes(1000, 10);
    ASSERT_TRUE(write_file(image, next));
    pause_workers();
    open_download(0);
    ASSERT_TRUE(eventually(download_worker_rests));
    EXPECT_EQ(pending_in(), 0u);
    resume_workers();
    EXPECT_EQ(receive(next.size()), next);
    ASSERT_TRUE(eventually([&] { return fdRFirmware.load() == 0; }));
    stop();
    EXPECT_EQ(count_lines(log.err, "write to usb failed"), 1u);
}

TEST_F(WorkerControl, AReplacedDownloadSendsNothingMore) {
    std::vector<uint8_t> first = random_bytes(3 * 512000, 11);
    std::vector<uint8_t> second = random_bytes(700000, 12);
    std::string second_image = temp_file_with();
    ASSERT_TRUE(write_file(image, first));
    ASSERT_TRUE(write_file(second_image, second));
    open_download(0);
    ASSERT_TRUE(eventually([&] { return pending_in() > 0; })); // blocked in the first chunk
    board_paths.firmware = second_image.c_str();
    open_download(0);
    // What the host reads now: the part of the first download already on its way, then the second.
    std::vector<uint8_t> received;
    ASSERT_TRUE(eventually([&] {
        size_t waiting = pending_in();
        std::vector<uint8_t> more = receive(waiting);
        received.insert(received.end(), more.begin(), more.end());
        return fdRFirmware.load() == 0 && pending_in() == 0 && received.size() >= second.size();
    }));
    unlink(second_image.c_str());
    ASSERT_GE(received.size(), second.size());
    size_t old_part = received.size() - second.size();
    EXPECT_LT(old_part, first.size());
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + old_part, first.begin()));
    EXPECT_TRUE(std::equal(received.begin() + old_part, received.end(), second.begin()));
    EXPECT_EQ(requests_on(worker_in), (std::vector<unsigned long>{GADGETFS_FIFO_FLUSH, GADGETFS_CLEAR_HALT,
                                                                  GADGETFS_FIFO_FLUSH, GADGETFS_CLEAR_HALT}));
}

// A FIFO as the image holds a worker inside its storage call for as long as the test wants, as a hung
// storage device would. The main thread never waits for it: stop, pause and a replacement return at
// once, and the worker goes on when the storage answers.
TEST_F(WorkerControl, AWorkerHeldByItsStorageHoldsUpNoControlRequest) {
    ASSERT_EQ(unlink(image.c_str()), 0);
    ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
    int storage = open(image.c_str(), O_RDONLY | O_NONBLOCK); // the far end of the upload's writes
    ASSERT_GE(storage, 0);
    open_upload();
    std::vector<uint8_t> chunk = random_bytes(200000, 21); // more than the FIFO holds
    send_packet(chunk.data(), chunk.size());
    ASSERT_TRUE(eventually([&] { return drained(); }));
    pause_workers();
    resume_workers();
    stop_workers();
    EXPECT_FALSE(workers_running());
    EXPECT_EQ(thread_args.fd_out.load(), -1) << "the endpoint files are closed";
    EXPECT_FALSE(worker_parked(upload_slot)) << "still writing";

    // The storage answers: the whole chunk is written, and the worker parks.
    std::vector<uint8_t> stored;
    ASSERT_TRUE(eventually([&] {
        uint8_t buffer[65536];
        ssize_t n = read(storage, buffer, sizeof buffer);
        if (n > 0) stored.insert(stored.end(), buffer, buffer + n);
        return stored.size() == chunk.size() && worker_parked(upload_slot);
    }));
    EXPECT_TRUE(stored == chunk);
    close(storage);
}

// A download replaced while the worker waits inside its read of the image: the chunk that read brings
// is the old download's, so it is neither sent nor counted toward the new one.
TEST_F(WorkerControl, AChunkReadForAReplacedDownloadIsNeitherSentNorCounted) {
    std::string fifo = temp_file_with();
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int storage = open(fifo.c_str(), O_RDWR); // keeps the FIFO open for writing
    ASSERT_GE(storage, 0);
    board_paths.firmware = fifo.c_str();
    open_download(0);
    ASSERT_TRUE(eventually([&] { // inside the read of the FIFO
        std::lock_guard guard(download_slot.lock);
        return download_slot.phase == WORKER_STORAGE_IO && download_slot.held == fdRFirmware.load();
    }));
    std::vector<uint8_t> second = random_bytes(1000, 22);
    ASSERT_TRUE(write_file(image, second));
    board_paths.firmware = image.c_str();
    open_download(0); // returns while the worker still waits on the FIFO
    const uint8_t old_chunk[300] = {7};
    ASSERT_EQ(write(storage, old_chunk, sizeof old_chunk), ssize_t(sizeof old_chunk));
    EXPECT_EQ(receive(second.size()), second);
    ASSERT_TRUE(eventually([&] { return fdRFirmware.load() == 0; }));
    EXPECT_EQ(totalBytesRead.load(), second.size());
    EXPECT_EQ(pending_in(), 0u);
    close(storage);
    unlink(fifo.c_str());
}

// The writer stores a full chunk while the worker reads the next; here it is held inside its write (a
// FIFO as the image, as a slow storage device) when the upload is replaced. The chunk goes whole to the
// image it was read for; a FIFO cannot be flushed, so that upload fails and its next chunk, read
// meanwhile, goes nowhere; the new upload's data reaches the new image alone.
TEST_F(WorkerControl, AReplacementWhileTheWriterHoldsAChunkKeepsEachChunkInItsOwnImage) {
    int send_buffer = 4 * 1048576; // room for a packet of a whole chunk
    ASSERT_EQ(setsockopt(host_out, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer), 0);
    std::string fifo = temp_file_with();
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int storage = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(storage, 0);
    board_paths.firmware = fifo.c_str();
    open_upload();
    std::vector<uint8_t> chunk = random_bytes(1048576, 41), after = random_bytes(1000, 42);
    send_packet(chunk.data(), chunk.size());
    send_packet(after.data(), after.size());
    ASSERT_TRUE(eventually([&] { return drained(); })); // both read while the first is being written
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(upload_slot.lock);
        return upload_slot.phase == WORKER_STORAGE_IO;
    }));
    board_paths.firmware = image.c_str();
    open_upload();
    std::vector<uint8_t> next = random_bytes(3000, 43);
    send_image(next, 1000);

    // Read until the new upload has ended and the FIFO has no writer left (a read finds its end):
    // nothing can reach it after that.
    std::vector<uint8_t> stored;
    ASSERT_TRUE(eventually([&] {
        uint8_t buffer[65536];
        ssize_t n = read(storage, buffer, sizeof buffer);
        if (n > 0) stored.insert(stored.end(), buffer, buffer + n);
        return n == 0 && fdFirmware.load() == 0 && drained();
    }));
    stop();
    EXPECT_TRUE(stored == chunk) << stored.size();
    EXPECT_TRUE(read_file(image) == next);
    // The chunk's own flush, and the one before the image is closed.
    EXPECT_EQ(count_lines(log.err, "Flush to storage failed (Invalid argument)"), 2u);
    close(storage);
    unlink(fifo.c_str());
}

// Full chunks queue behind a held storage (a FIFO as the image): the writer holds the first, the second
// waits in its buffer, and the worker waits for a buffer before it reads the third. That wait is
// storage work: stop returns at once. A FIFO cannot be flushed, so the queued chunk goes nowhere.
TEST_F(WorkerControl, ChunksQueuedBehindAHeldStorageHoldUpNoStopAndNoneFollowsAFailedOne) {
    int send_buffer = 4 * 1048576; // room for three packets of a whole chunk
    ASSERT_EQ(setsockopt(host_out, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer), 0);
    ASSERT_EQ(unlink(image.c_str()), 0);
    ASSERT_EQ(mkfifo(image.c_str(), 0600), 0);
    int storage = open(image.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(storage, 0);
    open_upload();
    std::vector<uint8_t> chunks = random_bytes(3 * 1048576, 51);
    for (size_t at = 0; at < chunks.size(); at += 1048576)
        send_packet(chunks.data() + at, 1048576);
    auto waiting_for_storage = [&] {
        std::lock_guard guard(upload_slot.lock);
        return upload_slot.phase == WORKER_STORAGE_IO && upload_slot.held == 0;
    };
    ASSERT_TRUE(eventually(waiting_for_storage));
    usleep(50000); // past the moment between two reads when the worker looks for a buffer
    ASSERT_TRUE(waiting_for_storage());
    EXPECT_FALSE(drained()) << "the third chunk was read into a buffer the writer holds";
    stop_workers();
    EXPECT_FALSE(workers_running());
    EXPECT_FALSE(worker_parked(upload_slot)) << "still waiting for the storage";

    // The storage answers: what it takes, until the worker parks and a moment after.
    std::vector<uint8_t> stored;
    auto take = [&] {
        uint8_t buffer[65536];
        for (ssize_t n; (n = read(storage, buffer, sizeof buffer)) > 0;)
            stored.insert(stored.end(), buffer, buffer + n);
    };
    ASSERT_TRUE(eventually([&] { return take(), worker_parked(upload_slot); }));
    usleep(20000);
    take();
    EXPECT_TRUE(stored.size() == 1048576 && std::equal(stored.begin(), stored.end(), chunks.begin()))
        << stored.size();
    close(storage);
}

// While a chunk is sent, the reader reads the next one ahead; here it waits inside that read (a FIFO as
// the image, as a slow storage device) and the worker waits for it. A stop or a replacement returns at
// once, and none of the read-ahead's bytes reach the host once the storage answers.
enum class read_ahead_end { stop, replace };

class ReadAheadEnd : public WorkerTest, public ::testing::WithParamInterface<read_ahead_end> {};

TEST_P(ReadAheadEnd, NoByteOfTheReadAheadReachesTheHost) {
    std::string fifo = temp_file_with();
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int storage = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(storage, 0);
    ASSERT_GE(fcntl(storage, F_SETPIPE_SZ, 1048576), 512000); // the first chunk in one read
    std::vector<uint8_t> first = random_bytes(512000, 31);
    ASSERT_EQ(write(storage, first.data(), first.size()), ssize_t(first.size()));
    board_paths.firmware = fifo.c_str();
    open_download(0);
    EXPECT_EQ(receive(first.size()), first);
    ASSERT_TRUE(eventually([&] { // the first chunk is sent; the worker waits for the next
        std::lock_guard guard(download_slot.lock);
        return download_slot.phase == WORKER_STORAGE_IO;
    }));
    std::vector<uint8_t> second = random_bytes(700000, 32);
    if (GetParam() == read_ahead_end::stop) {
        stop_workers();
    } else {
        ASSERT_TRUE(write_file(image, second));
        board_paths.firmware = image.c_str();
        open_download(0);
    }
    const uint8_t ahead[1000] = {9};
    ASSERT_EQ(write(storage, ahead, sizeof ahead), ssize_t(sizeof ahead));
    // Once the read-ahead has taken the bytes and the worker is done with every download (stopped, or
    // resting after the replacement), any of them would have reached the host.
    auto read_ahead_over = [&] {
        int unread = -1;
        return ioctl(storage, FIONREAD, &unread) == 0 && unread == 0;
    };
    if (GetParam() == read_ahead_end::stop) {
        EXPECT_TRUE(eventually([&] { return read_ahead_over() && worker_parked(download_slot); }));
    } else {
        EXPECT_EQ(receive(second.size()), second);
        EXPECT_TRUE(eventually([&] { return read_ahead_over() && download_worker_rests(); }));
        EXPECT_EQ(totalBytesRead.load(), second.size());
    }
    EXPECT_EQ(fdRFirmware.load(), 0);
    EXPECT_EQ(pending_in(), 0u);
    close(storage);
    unlink(fifo.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadEnd,
                         ::testing::Values(read_ahead_end::stop, read_ahead_end::replace),
                         [](const ::testing::TestParamInfo<read_ahead_end>& param) {
                             return std::string(param.param == read_ahead_end::stop ? "stop" : "replace");
                         });

// Every byte of download k carries k's tag in its top two bits and its offset in the rest, so the
// host's stream shows which download and which position each byte came from.
uint8_t download_byte(size_t k, size_t offset) {
    return static_cast<uint8_t>((k % 4) << 6 | ((offset * 7 + k * 13) & 63));
}

TEST_F(WorkerControl, ReplacingTransfersUnderRunningWorkersKeepsEveryByteInItsOwnImage) {
    std::mt19937 random(2024);
    const size_t rounds = 150;
    std::vector<std::string> uploads, downloads;
    std::vector<std::vector<uint8_t>> uploaded(rounds);
    std::vector<size_t> download_length(rounds), read_at_least(rounds);
    std::vector<uint8_t> stream; // everything the host read on bulk IN
    size_t current_tag_bytes = 0;
    auto read_current = [&](size_t k, size_t wanted) {
        // Reads until `wanted` bytes of download k arrived. Bytes of earlier downloads may come first,
        // so asking for the k bytes still missing never reads into a later download.
        while (current_tag_bytes < wanted) {
            std::vector<uint8_t> more = receive(std::min<size_t>(wanted - current_tag_bytes, 65536));
            if (more.empty()) return false;
            stream.insert(stream.end(), more.begin(), more.end());
            for (uint8_t b : more)
                current_tag_bytes += b >> 6 == k % 4;
        }
        return true;
    };
    for (size_t k = 0; k < rounds; ++k) {
        // An upload of a few packets, ended or left open for the next one to replace.
        uploads.push_back(temp_file_with());
        board_paths.firmware = uploads.back().c_str();
        open_upload();
        for (int packets = random() % 4; packets > 0; --packets) {
            std::vector<uint8_t> packet = random_bytes(1 + random() % 5000, static_cast<unsigned>(random()));
            send_packet(packet.data(), packet.size());
            uploaded[k].insert(uploaded[k].end(), packet.begin(), packet.end());
        }
        if (random() % 2) send_packet(nullptr, 0);
        ASSERT_TRUE(eventually([&] { return drained(); }));

        // A download the host reads partly, at least one byte, before the next replaces it.
        size_t size = random() % 8 == 0 ? 512000 + random() % 100000 : 1 + random() % 300000;
        std::vector<uint8_t> content(size);
        for (size_t i = 0; i < size; ++i)
            content[i] = download_byte(k, i);
        downloads.push_back(temp_file_with());
        ASSERT_TRUE(write_file(downloads.back(), content));
        board_paths.firmware = downloads.back().c_str();
        uint64_t length = random() % 3 == 0 ? 0 : 1 + random() % size;
        download_length[k] = length == 0 ? size : length;
        read_at_least[k] = k + 1 == rounds ? download_length[k] : 1 + random() % download_length[k];
        current_tag_bytes = 0;
        open_download(length);
        ASSERT_TRUE(read_current(k, read_at_least[k])) << k;
    }
    ASSERT_TRUE(eventually([&] { return fdRFirmware.load() == 0; }));
    EXPECT_EQ(pending_in(), 0u);
    stop();

    for (size_t k = 0; k < rounds; ++k)
        EXPECT_TRUE(read_file(uploads[k]) == uploaded[k]) << k;
    // The stream is download 0's bytes, then download 1's, and so on: each a prefix of its image, at
    // least as long as the host read of it, and never a byte of a download after the next one began.
    size_t at = 0;
    for (size_t k = 0; k < rounds; ++k) {
        size_t offset = 0;
        while (at < stream.size() && stream[at] >> 6 == k % 4) {
            ASSERT_EQ(stream[at], download_byte(k, offset)) << k << " at " << offset;
            ++at, ++offset;
        }
        EXPECT_GE(offset, read_at_least[k]) << k;
        EXPECT_LE(offset, download_length[k]) << k;
    }
    EXPECT_EQ(at, stream.size());
    for (const std::string& path : uploads)
        unlink(path.c_str());
    for (const std::string& path : downloads)
        unlink(path.c_str());
}

// A host may end an upload with one zero-length packet and read the image back at once; the upload's
// last full chunk may then still be with the writer, on a slow card. What the host does next, a
// download or a reboot, begins only once every chunk received is stored.
class EndOfUpload : public WorkerTest, public ::testing::WithParamInterface<size_t> {
  protected:
    std::vector<uint8_t> bytes;

    // Uploads `size` bytes in packets of a whole chunk, ends them with one zero-length packet on a card
    // whose writes take 100 ms each, and returns once the worker has read every packet: the host's
    // transfers are over.
    void upload_closed_by_one_packet(size_t size) {
        allow_chunk_packets();
        ASSERT_TRUE(write_file(image, std::vector<uint8_t>(size, 0xEE))); // what a stale read finds
        bytes = random_bytes(size, 61);
        storage_write_delay_us.store(100000);
        open_upload();
        send_image(bytes, PELKO_UPLOAD_CHUNK);
        ASSERT_TRUE(eventually([&] { return drained(); }));
    }
};

TEST_P(EndOfUpload, ADownloadRightAfterItReadsEveryByteStored) {
    upload_closed_by_one_packet(GetParam());
    open_download(bytes.size());
    EXPECT_TRUE(receive(bytes.size()) == bytes);
}

TEST_P(EndOfUpload, ARebootRightAfterItFindsTheImageStored) {
    upload_closed_by_one_packet(GetParam());
    std::string at_reboot = image + ".at-reboot";
    std::string command = "cp " + image + " " + at_reboot;
    board_paths.reboot_command = command.c_str();
    reset_fake_ep0();
    usb_ctrlrequest setup{0x40, ORLIX_REBOOT, 0, 0, 255};
    handle_vendor_request(3, &setup);
    EXPECT_TRUE(read_file(at_reboot) == bytes);
    unlink(at_reboot.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sizes, EndOfUpload, ::testing::Values(1048576, 2 * 1048576, 1048576 + 1000));

// A new upload opened while the old one drains: the old one's chunks are stored before the new one's
// first byte, and the host did close it, so it is not reported as left open. Whole chunks only: the
// writer then still holds the last one when the closing packet has been read. The card holds that last
// chunk's write until the new upload is under way, so the drain lasts as long as the test needs.
class NewUploadWhileDraining : public WorkerTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(NewUploadWhileDraining, FollowsEveryChunkOfTheOldOneAndReportsNothingLeftOpen) {
    allow_chunk_packets();
    const auto first = random_bytes(GetParam(), 61);
    ASSERT_TRUE(write_file(image, std::vector<uint8_t>(first.size(), 0xEE))); // what a stale read finds
    hold_image_writes_after(long(first.size() / PELKO_UPLOAD_CHUNK) - 1);
    open_upload();
    send_image(first, PELKO_UPLOAD_CHUNK);
    ASSERT_TRUE(eventually([] {
        std::lock_guard guard(upload_slot.lock);
        return upload_slot.phase == WORKER_DRAINING;
    }));
    const auto second = random_bytes(1000, 62);
    open_upload();
    send_image(second);
    release_image_writes();
    auto expected = first;
    std::copy(second.begin(), second.end(), expected.begin());
    EXPECT_TRUE(eventually([&] { return fdFirmware.load() == 0; })) << "the new upload did not end";
    EXPECT_TRUE(read_file(image) == expected);
    stop();
    EXPECT_EQ(count_lines(log.err, "Block device still open for writing, close it first!"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NewUploadWhileDraining, ::testing::Values(1048576, 3 * 1048576));

// SET_INTERFACE resets both bulk endpoints with the workers at rest: one clear-halt on each file.
TEST_F(WorkerControl, SetInterfaceClearsTheHaltOfBothBulkEndpoints) {
    reset_fake_ep0();
    usb_ctrlrequest setup{0x01, USB_REQ_SET_INTERFACE, 0, 0, 0};
    handle_setup_request(3, &setup);
    EXPECT_EQ(requests_on(worker_in), (std::vector<unsigned long>{GADGETFS_CLEAR_HALT}));
    EXPECT_EQ(requests_on(worker_out), (std::vector<unsigned long>{GADGETFS_CLEAR_HALT}));
    EXPECT_TRUE(worker_running(upload_slot) && worker_running(download_slot));
}

} // namespace
