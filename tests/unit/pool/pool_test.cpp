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

[[nodiscard]] pool_settings settings(unsigned jobs, pool_placement placement = pool_placement::workers)
{
    pool_settings s;
    s.placement = placement;
    s.jobs = jobs;
    s.stall_seconds = 30;
    s.image_path = folder + "fw.img";
    s.environment = worker_environment;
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

    EXPECT_EQ(pool.result(first).outcome, session_outcome::updated);
    EXPECT_EQ(pool.result(waiting).outcome, session_outcome::interrupted_before_flash);
    EXPECT_EQ(pool.result(later).outcome, session_outcome::updated);
    EXPECT_EQ(file_text(folder + "device1.log").find("REQ"), std::string::npos) << "a cancelled job sends nothing";
    const session_result done = pool.result(first);
    EXPECT_TRUE(done.identified);
    EXPECT_TRUE(done.region.known && done.region.code_offset == 0x1000);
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
        EXPECT_EQ(pool.result(cancelled).outcome, c.outcome);
        EXPECT_FALSE(pool.result(cancelled).failure) << "an interrupt is no failure";
        EXPECT_EQ(pool.result(beside).outcome, session_outcome::updated);
    }
}

// One runner: the same jobs placed in this process and in workers give
// equal results (a failing device among them) and tell the same passes.
TEST(Pool, AJobInThisProcessAndInAWorkerGivesOneResult)
{
    configure();
    // The last section's device refuses its first page write.
    std::ofstream(folder + "sim.conf", std::ios::app) << "fail_cmd=2:4:3\n";
    std::vector<session_result> results[2];
    std::vector<std::string> passes[2];
    for (const pool_placement placement : {pool_placement::in_process, pool_placement::workers}) {
        const int p = placement == pool_placement::in_process ? 0 : 1;
        SCOPED_TRACE(p == 0 ? "in process" : "in workers");
        for (int i = 0; i < 3; ++i)
            (void)std::remove((folder + "flash" + std::to_string(i) + ".bin").c_str());
        std::string reason;
        pool_image image;
        ASSERT_EQ(image.take(folder + "fw.img", false, reason), pool_image_status::ready);
        pool_settings s = settings(2, placement);
        s.image = image.file();
        pool_observer observer;
        observer.pass = [&passes, p](pool_job job, const std::string& pass, std::int64_t) {
            if (job == 0)
                passes[p].push_back(pass);
        };
        {
            session_pool pool(s, observer);
            session_result failure;
            std::uint32_t count = 0;
            ASSERT_TRUE(pool.load(failure, count));
            const pool_devices devices = pool.discover(count);
            for (std::uint32_t index = 0; index < 3; ++index)
                (void)pool.submit(pool_request_for(update(index), devices));
            pool.wait();
            for (pool_job job = 0; job < 3; ++job)
                results[p].push_back(pool.result(job));
        }
    }
    ASSERT_EQ(results[0].size(), 3u);
    ASSERT_EQ(results[1].size(), 3u);
    EXPECT_EQ(passes[0], passes[1]);
    EXPECT_EQ(passes[0], (std::vector<std::string> {"echo test", "programming", "verifying"}));
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const session_result& here = results[0][i];
        const session_result& there = results[1][i];
        EXPECT_EQ(here.index, i);
        EXPECT_EQ(here.index, there.index);
        EXPECT_EQ(here.outcome, there.outcome);
        EXPECT_EQ(here.updater_result, there.updater_result);
        EXPECT_EQ(here.record, there.record);
        EXPECT_EQ(here.identification.product_string, there.identification.product_string);
        EXPECT_EQ(here.identification.time_stamp, there.identification.time_stamp);
        EXPECT_EQ(here.region.code_end_offset, there.region.code_end_offset);
        EXPECT_EQ(here.reason, there.reason);
        EXPECT_EQ(here.requests, there.requests);
        EXPECT_EQ(here.messages, there.messages);
        EXPECT_EQ(here.status_texts, there.status_texts);
        ASSERT_EQ(here.failure.has_value(), there.failure.has_value());
        if (here.failure) {
            EXPECT_EQ(here.failure->where, there.failure->where);
            EXPECT_EQ(here.failure->status, there.failure->status);
            EXPECT_EQ(here.failure->status_text, there.failure->status_text);
            EXPECT_EQ(here.failure->address, there.failure->address);
        }
    }
    EXPECT_EQ(results[0][0].outcome, session_outcome::updated);
    EXPECT_EQ(results[0][2].outcome, session_outcome::failed);
    ASSERT_TRUE(results[0][2].failure);
    EXPECT_EQ(results[0][2].failure->where, step::program);
}

} // namespace

int main(int argc, char** argv)
{
    if (int status = 0; pool_worker_main({argv, argv + argc}, worker_environment, status))
        return status;
    if (std::getenv(worker_environment) != nullptr)
        return 2;
    // The driver library is found where the loader looks at start: the
    // simulator's folder first, for the sessions in this process too.
    const char* path = std::getenv("LD_LIBRARY_PATH");
    if (path == nullptr || std::string(path).rfind(SIM_LIBRARY_DIR, 0) != 0) {
        (void)setenv("LD_LIBRARY_PATH", SIM_LIBRARY_DIR, 1);
        execv("/proc/self/exe", argv);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
