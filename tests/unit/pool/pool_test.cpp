// The worker pool with real worker processes over the simulated driver's
// library: this test program is a front end of its own, and its own worker.
// Jobs come while the pool runs, and one job is cancelled without touching
// the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "pool/session_pool.h"

namespace {

constexpr const char worker_environment[] = "UACFLASH_POOL_TEST_WORKER";

std::string folder;

[[nodiscard]] std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three devices, each with its own log and flash dump; every request slow
// enough that a cancel lands inside the flash.
void configure()
{
    folder = testing::TempDir() + "pool_test_" + std::to_string(getpid()) + "/";
    ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
    const std::string command = std::string(MKIMAGE_EXE) + " " + folder +
                                "fw.img --size 40000 --marker 0x1010 --marker 0x2010 --product 'USB Audio Demo'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ofstream config(folder + "sim.conf");
    config << "device_count=3\nlatency_us=3000\n";
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        config << "[device " << n << "]\nlog=" << folder << "device" << n << ".log\nflash_out=" << folder << "flash"
               << n << ".bin\n";
        (void)std::remove((folder + "device" + n + ".log").c_str());
    }
    config.close();
    ASSERT_EQ(setenv("UACFLASH_SIM_CONFIG", (folder + "sim.conf").c_str(), 1), 0);
    ASSERT_EQ(setenv("LD_LIBRARY_PATH", SIM_LIBRARY_DIR, 1), 0);
    ASSERT_EQ(setenv("UACFLASH_LOCK_SCOPE", ("pool-test-" + std::to_string(getpid())).c_str(), 1), 0);
}

[[nodiscard]] pool_settings settings(unsigned jobs)
{
    pool_settings s;
    s.jobs = jobs;
    s.stall_seconds = 30;
    s.image_path = folder + "fw.img";
    s.environment = worker_environment;
    s.program = "pool_test";
    return s;
}

[[nodiscard]] session_request update(std::uint32_t index)
{
    return {.command = session_command::update, .index = index};
}

TEST(Pool, TakesJobsAsTheyComeAndCancelsOneBeforeItStarts)
{
    configure();
    session_pool pool(settings(1), {});
    const pool_job first = pool.submit(update(0));
    const pool_job waiting = pool.submit(update(1));
    pool.cancel(waiting);
    std::thread runner([&pool] { pool.wait(); });
    // Taken while the pool runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pool_job later = pool.submit(update(2));
    runner.join();
    pool.wait();

    EXPECT_EQ(pool.result(first).result.outcome, session_outcome::updated);
    EXPECT_EQ(pool.result(waiting).result.outcome, session_outcome::interrupted_before_flash);
    EXPECT_EQ(pool.result(later).result.outcome, session_outcome::updated);
    EXPECT_EQ(file_text(folder + "device1.log").find("REQ"), std::string::npos) << "a cancelled job sends nothing";
    const pool_result done = pool.result(first);
    EXPECT_TRUE(done.result.identified);
    EXPECT_TRUE(done.result.region.known && done.result.region.code_offset == 0x1000);
}

// A cancel is one interrupt for its job: in the flash the update goes on to
// its end; a second one stops it at its next request, in update mode. The
// job beside it is not touched.
TEST(Pool, ACancelInTheFlashFinishesTheJobAndASecondStopsIt)
{
    struct cancel_case {
        const char* name;
        int cancels;
        session_outcome outcome;
    };
    for (const cancel_case& c : {cancel_case {"once", 1, session_outcome::updated},
                                 cancel_case {"twice", 2, session_outcome::interrupted_in_flash}}) {
        SCOPED_TRACE(c.name);
        configure();
        std::atomic<bool> programming {false};
        pool_observer observer;
        observer.pass = [&programming](pool_job job, const std::string& pass, std::int64_t) {
            if (job == 0 && pass == "programming")
                programming = true;
        };
        session_pool pool(settings(2), observer);
        const pool_job cancelled = pool.submit(update(0));
        const pool_job beside = pool.submit(update(1));
        std::thread runner([&pool] { pool.wait(); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!programming && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(programming);
        for (int i = 0; i < c.cancels; ++i) {
            pool.cancel(cancelled);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        runner.join();
        EXPECT_EQ(pool.result(cancelled).result.outcome, c.outcome);
        EXPECT_FALSE(pool.result(cancelled).result.has_step) << "an interrupt is no failure";
        EXPECT_EQ(pool.result(beside).result.outcome, session_outcome::updated);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (pool_worker_environment(worker_environment)) {
        session_request request;
        std::string image;
        unsigned stall_seconds = 0;
        if (pool_worker_request({argv + 1, argv + argc}, request, image, stall_seconds))
            return pool_serve(request, image, stall_seconds, "pool_test");
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
