// The end of a storage helper: a job under way is waited for and the thread joined; one held by its
// storage is left behind after a bounded wait instead of holding up the worker's end. Its idle work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "eventually.h"
#include "storage_helper.h"

namespace {

std::atomic<bool> job_started{false}, job_done{false};
int storage[2] = {-1, -1}; // a pipe the job reads one byte from: its storage answers once written to

void read_from_storage() {
    job_started = true;
    char byte;
    EXPECT_EQ(read(storage[0], &byte, 1), 1);
    job_done = true;
}

// Not members of a test: a helper left behind uses its record after the test has ended.
storage_helper waited_for, left_behind;

class StorageHelperEnd : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(pipe(storage), 0); }
    void TearDown() override {
        close(storage[0]);
        close(storage[1]);
    }
    // Starts the helper with one job, which has begun to read from the storage on return.
    static void start_reading(storage_helper& helper) {
        job_started = false;
        job_done = false;
        start_helper(helper, read_from_storage);
        ASSERT_TRUE(helper.made);
        {
            std::lock_guard guard(helper.lock);
            hand_over_job(helper);
        }
        ASSERT_TRUE(eventually([] { return job_started.load(); }));
    }
};

} // namespace

TEST_F(StorageHelperEnd, WaitsForTheJobUnderWay) {
    start_reading(waited_for);
    std::thread storage_answers([] {
        usleep(100000);
        EXPECT_EQ(write(storage[1], "x", 1), 1);
    });
    end_helper(waited_for);
    EXPECT_TRUE(job_done) << "the helper ended before its job";
    EXPECT_EQ(waited_for.jobs, 0u);
    storage_answers.join();
}

TEST_F(StorageHelperEnd, LeavesAJobHeldByItsStorageBehind) {
    start_reading(left_behind);
    end_helper(left_behind); // returns although the storage does not answer
    EXPECT_FALSE(job_done);
    EXPECT_FALSE(left_behind.made);
    ASSERT_EQ(write(storage[1], "x", 1), 1);
    EXPECT_TRUE(eventually([] {
        std::lock_guard guard(left_behind.lock);
        return left_behind.jobs == 0;
    })) << "the job left behind still ends once its storage answers";
}

// Idle work left to a helper: it waits while jobs keep coming, runs once the helper has had none for a
// while, and runs before the helper ends in any case; a worker that waits for the helper's jobs waits
// for it as well while it runs.
namespace {

std::atomic<int> jobs_run{0}, idle_runs{0};
std::atomic<bool> idle_slow{false};

void count_job() {
    jobs_run++;
}

void count_idle() {
    if (idle_slow) usleep(200000);
    idle_runs++;
}

storage_helper idle_helper;

void hand_over(storage_helper& helper, bool idle) {
    std::lock_guard guard(helper.lock);
    hand_over_job(helper);
    if (idle) leave_idle_work(helper);
}

} // namespace

// The helper waits a generous while here, and jobs come four times as often, so that a loaded machine
// that wakes the test late still hands every job over in time.
TEST(StorageHelperIdle, RunsOnceJobsStopComingAndBeforeTheEnd) {
    using std::chrono::milliseconds;
    idle_runs = 0;
    jobs_run = 0;
    idle_helper.idle_after = milliseconds(1200);
    start_helper(idle_helper, count_job, count_idle);
    ASSERT_TRUE(idle_helper.made);
    hand_over(idle_helper, true);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(idle_helper.idle_after / 4);
        hand_over(idle_helper, false);
    }
    const auto last_job = std::chrono::steady_clock::now();
    EXPECT_EQ(idle_runs, 0) << "ran while jobs came";
    ASSERT_TRUE(eventually([] { return idle_runs == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - last_job, idle_helper.idle_after / 2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, idle_helper.idle_after * 2);

    idle_slow = true;
    hand_over(idle_helper, true);
    ASSERT_TRUE(eventually([] {
        std::lock_guard guard(idle_helper.lock);
        return idle_helper.idle_running;
    }));
    {
        std::unique_lock guard(idle_helper.lock);
        wait_helper_jobs(idle_helper, guard, 0);
    }
    EXPECT_EQ(idle_runs, 2) << "the wait for no jobs ended while idle work ran";
    idle_slow = false;

    hand_over(idle_helper, true);
    end_helper(idle_helper);
    EXPECT_EQ(idle_runs, 3) << "the helper ended without its idle work";
    EXPECT_EQ(jobs_run, 9);
}
