// What the runner found at each index when it last looked: each device's
// identity probe, its key among the others (the record's digest and its rank
// among the devices with that digest), its serial number and bus path where
// the record's layout is known; the devices that cannot be told apart; a
// device named by serial:, port: or id:; and a request held to what was
// found at its index. Plain code over the probes: no driver call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "session/session.h"

// A device as a front end tells it apart from the others at one look.
using pool_device_key = std::pair<std::uint64_t, std::uint32_t>; // digest, rank

struct pool_device {
    std::uint32_t index = 0;
    device_probe probe;
    pool_device_key key {};      // when probe.known
    bool shared_digest = false;  // another known device has the same record
    bool fields_known = false;   // the record's layout is one the tool knows
    std::string serial;
    std::string bus_path;
};
using pool_devices = std::vector<pool_device>;

[[nodiscard]] pool_devices pool_devices_of(std::vector<device_probe> probes);

// Its record is not its own: unread, or another device's as well. No check
// can show that two such devices swapped places before a job started.
// A playing card's record was never read (opening it would cut its sound):
// it is unknown, not indistinct, and its session sends it nothing.
[[nodiscard]] inline bool pool_indistinct(const pool_device& device)
{
    return (!device.probe.known && !device.probe.in_use) || device.shared_digest;
}

// The request for an index, held to what was found there: a worker that
// starts later opens that device or none.
[[nodiscard]] session_request pool_request_for(session_request request, const pool_devices& devices);

enum class pool_name_kind { serial, port, id };
enum class pool_name_match {
    one,
    none,
    several,
    unreadable, // serial: or port:, and a record whose layout the tool does not know
};
// The devices a name matches (id: compares hex without regard to case).
[[nodiscard]] pool_name_match pool_find(const pool_devices& devices, pool_name_kind kind, const std::string& value,
                                        std::vector<std::uint32_t>& matches);
