#include "uactool/station/tracker.h"

#include <algorithm>

station_tracker::look_result station_tracker::look(const pool_devices& devices, const std::vector<bool>& wanted)
{
    look_result out;
    std::map<pool_device_key, std::uint32_t> present;
    std::set<pool_device_key> readable;
    std::set<std::uint32_t> playing;
    for (const pool_device& d : devices) {
        if (d.probe.in_use)
            playing.insert(d.index);
        if (!d.probe.known)
            continue;
        if (d.index < wanted.size() && wanted[d.index])
            present.emplace(d.key, d.index);
        readable.insert(d.key);
    }
    // Indices shift when a device leaves: where they may have, what was
    // last read at an index tells nothing of what is there now.
    bool stable = devices.size() >= last_count_;
    for (const pool_device& d : devices)
        for (const auto& [index, last] : seen_at_)
            stable = stable && !(d.probe.known && last.key == d.key && index != d.index);
    last_count_ = devices.size();
    const auto is_last_seen = [this, stable](std::uint32_t index, const pool_device_key& key) {
        const auto last = seen_at_.find(index);
        return stable && last != seen_at_.end() && last->second.key == key;
    };
    // A playing card is not opened (that would cut its sound): told once,
    // and handled as a new device once it stops.
    for (auto it = in_use_at_.begin(); it != in_use_at_.end();)
        it = playing.count(*it) == 0 ? in_use_at_.erase(it) : std::next(it);
    for (const std::uint32_t index : playing) {
        // A card that plays where a device this station knows was last
        // read, a device not read anywhere else now, is that device
        // (handled, or being handled): nothing new.
        const auto last = seen_at_.find(index);
        const bool known = last != seen_at_.end() && is_last_seen(index, last->second.key) &&
                           readable.count(last->second.key) == 0 && known_.find(last->second.key) != known_.end();
        const bool wanted_here = index < wanted.size() && wanted[index];
        if (!known && in_use_at_.insert(index).second && wanted_here)
            out.playing.push_back(index);
    }
    for (const pool_device& d : devices)
        if (d.probe.known)
            seen_at_[d.index] = {d.key};
    for (auto it = seen_at_.begin(); it != seen_at_.end();)
        it = it->first >= devices.size() ? seen_at_.erase(it) : std::next(it);
    // Unplugged: handled again when it comes back. A device absent from
    // the readable ones is gone, whatever other indices fail to read, unless
    // a playing card sits where it was last read, and no index shifted since:
    // that card is the device itself.
    for (auto it = known_.begin(); it != known_.end();) {
        const bool idle = it->second.now == state::done || it->second.now == state::in_use;
        bool playing_here = false;
        for (const std::uint32_t index : playing)
            playing_here = playing_here || is_last_seen(index, it->first);
        if (idle && !playing_here && present.find(it->first) == present.end())
            it = known_.erase(it);
        else
            ++it;
    }
    for (const auto& [key, index] : present) {
        const auto found = known_.find(key);
        if (found == known_.end() || found->second.now == state::in_use)
            out.take.push_back(index);
    }
    std::sort(out.take.begin(), out.take.end());
    return out;
}

void station_tracker::submitted(pool_job job, const pool_device& device)
{
    jobs_[job] = device.key;
    known_device& known = known_[device.key];
    known.now = state::waiting;
    known.record = device.probe.record;
}

void station_tracker::running(pool_job job)
{
    if (const auto key = jobs_.find(job); key != jobs_.end())
        known_[key->second].now = state::running;
}

station_tracker::finish_result station_tracker::finished(pool_job job, bool in_use, bool gone)
{
    finish_result out;
    const auto key = jobs_.find(job);
    if (key == jobs_.end())
        return out;
    out.ours = true;
    out.line = true;
    known_device& device = known_[key->second];
    out.record = device.record;
    if (in_use) {
        // Handled again once its stream has closed, without a replug.
        device.now = state::in_use;
        out.line = !device.told_in_use;
        device.told_in_use = true;
    } else if (gone) {
        // Its index named another device when its worker began: nothing was
        // sent, and it is looked for again at once.
        known_.erase(key->second);
        out.look_again = true;
    } else {
        device.now = state::done;
    }
    jobs_.erase(key);
    return out;
}

std::size_t station_tracker::waiting() const
{
    std::size_t n = 0;
    for (const auto& [key, device] : known_)
        n += device.now == state::waiting ? 1 : 0;
    return n;
}

bool station_tracker::retrying() const
{
    for (const auto& [key, device] : known_)
        if (device.now == state::in_use)
            return true;
    return !in_use_at_.empty();
}
