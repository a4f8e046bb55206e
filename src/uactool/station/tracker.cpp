#include "uactool/station/tracker.h"

#include <algorithm>

station_tracker::look_result station_tracker::look(const pool_devices& devices, const std::vector<bool>& wanted,
                                                   std::int64_t now_ms)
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
    // Indices shift down when a device leaves: a playing card seen at a
    // higher index before may have moved to this one, and what was last
    // read here tells nothing then. Otherwise the card stands where the
    // device was (cards that start playing do not move).
    bool readable_moved = false;
    for (const pool_device& d : devices)
        for (const auto& [index, key] : seen_at_)
            readable_moved = readable_moved || (d.probe.known && key == d.key && index != d.index);
    const bool fewer = devices.size() < last_count_;
    const bool cards_before = !last_playing_.empty();
    const std::uint32_t highest_card_before = cards_before ? *last_playing_.rbegin() : 0;
    // The device last read at index, where the card there now stands for it.
    const auto device_under_card = [&](std::uint32_t index, pool_device_key& key) {
        const auto last = seen_at_.find(index);
        const bool card_from_above = fewer && cards_before && highest_card_before > index;
        if (readable_moved || card_from_above || last == seen_at_.end())
            return false;
        key = last->second;
        return true;
    };
    last_count_ = devices.size();
    last_playing_ = playing;
    // A playing card is not opened (that would cut its sound): told once,
    // and handled as a new device once it stops.
    for (auto it = in_use_at_.begin(); it != in_use_at_.end();)
        it = playing.count(*it) == 0 ? in_use_at_.erase(it) : std::next(it);
    for (const std::uint32_t index : playing) {
        // A card that plays where a device this station knows was last
        // read, a device not read anywhere else now, is that device
        // (handled, or being handled): nothing new.
        pool_device_key key {};
        const bool known =
            device_under_card(index, key) && readable.count(key) == 0 && known_.find(key) != known_.end();
        const bool wanted_here = index < wanted.size() && wanted[index];
        if (!known && in_use_at_.insert(index).second && wanted_here)
            out.playing.push_back(index);
    }
    for (const pool_device& d : devices)
        if (d.probe.known)
            seen_at_[d.index] = d.key;
    for (auto it = seen_at_.begin(); it != seen_at_.end();)
        it = it->first >= devices.size() ? seen_at_.erase(it) : std::next(it);
    // Unplugged: handled again when it comes back. A device absent from
    // the readable ones is gone, whatever other indices fail to read, unless
    // a playing card stands for it (above). A unit that was sent finalize
    // and leaves within the restart window is restarting into its new
    // firmware: kept, and only identified when it is back, never updated
    // again.
    for (auto it = known_.begin(); it != known_.end();) {
        known_device& device = it->second;
        const bool absent = present.find(it->first) == present.end();
        if (device.restart_until_ms != 0 && device.restart_until_ms <= now_ms) {
            device.restart_until_ms = 0;
            if (device.now == state::restarting) {
                out.gone.push_back(device.record);
                it = known_.erase(it);
                continue;
            }
        }
        bool playing_here = false;
        for (const std::uint32_t index : playing) {
            pool_device_key key {};
            playing_here = playing_here || (device_under_card(index, key) && key == it->first);
        }
        if (absent && !playing_here && (device.now == state::running || device.now == state::waiting))
            device.left = true;
        // A unit whose card plays has not left the bus: it is not restarting.
        if (absent && !playing_here && device.now == state::done && device.restart_until_ms != 0) {
            device.now = state::restarting;
            out.restarting.push_back(device.record);
        }
        const bool idle = device.now == state::done || device.now == state::in_use;
        if (idle && !playing_here && absent) {
            out.gone.push_back(device.record);
            it = known_.erase(it);
        } else
            ++it;
    }
    for (const auto& [key, index] : present) {
        const auto found = known_.find(key);
        if (found == known_.end() || found->second.now == state::in_use)
            out.take.push_back(index);
        else if (found->second.now == state::restarting)
            out.identify.push_back(index);
    }
    std::sort(out.take.begin(), out.take.end());
    std::sort(out.identify.begin(), out.identify.end());
    return out;
}

void station_tracker::submitted(pool_job job, const pool_device& device)
{
    jobs_[job] = {device.key, false};
    known_device& known = known_[device.key];
    known.now = state::waiting;
    known.record = device.probe.record;
    known.restart_until_ms = 0;
    known.left = false;
}

void station_tracker::identifying(pool_job job, const pool_device& device)
{
    jobs_[job] = {device.key, true};
    known_[device.key].now = state::identifying;
}

void station_tracker::running(pool_job job)
{
    if (const auto key = jobs_.find(job); key != jobs_.end() && !key->second.identify)
        known_[key->second.key].now = state::running;
}

station_tracker::finish_result station_tracker::finished(pool_job job, const job_end& end)
{
    finish_result out;
    const auto found = jobs_.find(job);
    if (found == jobs_.end())
        return out;
    const job_of j = found->second;
    jobs_.erase(found);
    out.ours = true;
    out.line = true;
    out.identified = j.identify;
    known_device& device = known_[j.key];
    out.record = device.record;
    if (j.identify) {
        // Not read (away again, busy): tried again at the next look while
        // the window lasts.
        out.line = end.identified;
        device.now = end.identified ? state::done : state::restarting;
        if (end.identified)
            device.restart_until_ms = 0;
        return out;
    }
    const bool gone = end.gone;
    if (end.retry) {
        // Handled again once its stream has closed (or its lock is free),
        // without a replug.
        device.now = state::in_use;
        out.line = !device.told_in_use;
        device.told_in_use = true;
    } else if (gone) {
        // Its index named another device when its worker began: nothing was
        // sent, and it is looked for again at once.
        known_.erase(j.key);
        out.look_again = true;
    } else {
        device.now = state::done;
        // Sent finalize: it may leave the bus to restart into the new firmware.
        device.restart_until_ms = end.finalized && restart_window_ms_ > 0 ? end.now_ms + restart_window_ms_ : 0;
        // A look saw it gone while its job ran (unplugged, or restarting at
        // finalize before this result came): it is restarting, or gone, so
        // that its return is seen for what it is.
        const bool left = device.left;
        if (left && device.restart_until_ms != 0)
            device.now = state::restarting;
        else if (left)
            known_.erase(j.key);
        // Its leaving may not have been looked at yet: look once more.
        out.look_soon = end.finalized || left;
    }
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
