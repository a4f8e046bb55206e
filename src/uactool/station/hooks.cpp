#include "uactool/station/hooks.h"

#include <algorithm>

#include "platform/platform.h"

station_hooks::station_hooks(std::string program, unsigned at_once, unsigned timeout_s,
                             std::function<void(const ended&)> told)
    : program_(std::move(program)), timeout_s_(timeout_s), told_(std::move(told))
{
    if (program_.empty())
        return;
    for (unsigned i = 0; i < std::max(at_once, 1u); ++i)
        threads_.emplace_back([this] { serve(); });
}

station_hooks::~station_hooks()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void station_hooks::run(std::uint64_t seq, std::string line, std::vector<std::pair<std::string, std::string>> variables)
{
    if (program_.empty())
        return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back({seq, std::move(line), std::move(variables)});
    }
    // finish() waits on the same condition: one woken must be a server.
    changed_.notify_all();
}

void station_hooks::finish()
{
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return queue_.empty() && busy_ == 0; });
}

void station_hooks::serve()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        job j = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        hold.unlock();
        ended e;
        e.for_seq = j.seq;
        platform_child child;
        e.started = platform_child_start(program_, j.variables, j.line, child, e.reason);
        if (e.started && !platform_child_wait(child, static_cast<int>(timeout_s_) * 1000, e.exit_status)) {
            platform_child_kill(child);
            e.timed_out = true;
            e.exit_status = -1;
        }
        told_(e);
        hold.lock();
        --busy_;
        changed_.notify_all();
    }
}
