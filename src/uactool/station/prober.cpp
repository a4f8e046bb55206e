#include "uactool/station/prober.h"

#include <algorithm>
#include <span>

station_prober::~station_prober()
{
    if (thread_.joinable())
        thread_.join();
}

bool station_prober::start()
{
    if (look_) {
        const std::lock_guard<std::mutex> hold(look_->lock);
        if (!look_->done)
            return false;
    }
    if (thread_.joinable())
        thread_.join();
    look_ = std::make_shared<look_state>();
    started_ = std::chrono::steady_clock::now();
    // Enumerated again each time: a plug between two looks is seen here.
    // The thread keeps copies of what it reads: it may outlive this look.
    thread_ = std::thread([&pool = pool_, look = look_, skip = skip_, skip_count = skip_count_] {
        const std::uint32_t count = pool.enumerate_again();
        {
            const std::lock_guard<std::mutex> hold(look->lock);
            look->count = count;
        }
        // A device that hung is passed over while the count stays; once it
        // changes, indices may have moved, and every device is looked at.
        // Probed last then: one that hangs again holds up no other device.
        const bool same = count == skip_count;
        pool_devices devices = same ? pool.discover(count, skip) : pool.discover(count, {}, skip);
        const std::lock_guard<std::mutex> hold(look->lock);
        look->devices = std::move(devices);
        look->done = true;
        look->done_changed.notify_all();
    });
    return true;
}

bool station_prober::wait(std::chrono::milliseconds most, pool_devices& devices)
{
    if (!look_)
        return false;
    std::unique_lock<std::mutex> hold(look_->lock);
    if (!look_->done_changed.wait_for(hold, most, [this] { return look_->done; }))
        return false;
    devices = std::move(look_->devices);
    hold.unlock();
    thread_.join();
    look_.reset();
    return true;
}

bool station_prober::running() const
{
    return look_ != nullptr;
}

std::chrono::steady_clock::duration station_prober::running_for() const
{
    return look_ ? std::chrono::steady_clock::now() - started_ : std::chrono::steady_clock::duration::zero();
}

station_prober::hang station_prober::abandon()
{
    hang h;
    h.device = session_probing(h.index);
    h.call = session_call_under_way();
    if (h.device) {
        std::uint32_t count = 0;
        {
            const std::lock_guard<std::mutex> hold(look_->lock);
            count = look_->count;
        }
        h.again = std::find(skip_.begin(), skip_.end(), h.index) != skip_.end();
        if (count != skip_count_)
            skip_.clear();
        skip_count_ = count;
        if (std::find(skip_.begin(), skip_.end(), h.index) == skip_.end())
            skip_.push_back(h.index);
    }
    // Its thread holds only the shared state it writes to.
    thread_.detach();
    look_.reset();
    abandoned_ = true;
    return h;
}
