// The end of a storage helper: a job under way is waited for and the thread joined; one held by its
// storage is left behind after a bounded wait instead of holding up the worker's end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
