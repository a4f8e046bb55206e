// One run per device: a lock that every program of this project takes
// before its first request to a device and holds until it closes it, so that
// two runs never update one device at once (a driver may give several
// handles to one device, and a second run would erase under the first).
//
// A device is named by its identity (the driver's properties record) and
// its rank among the devices with that identity, so that devices that tell
// no serial number still get a lock each; without an identity, by its index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

// A short digest of an identity, for lock names and for a worker to check
// that its index still holds the device the tool saw.
[[nodiscard]] std::uint64_t record_digest(std::span<const std::uint8_t> record);

// The lock's name for a device.
[[nodiscard]] std::string device_lock_key(bool has_identity, std::uint64_t digest, std::uint32_t rank,
                                          std::uint32_t index);

// The lock's full name: "uacflash-", then the environment variable
// UACFLASH_LOCK_SCOPE and "-" when it is set (letters, digits, '-' and '_',
// at most 160), then the key; empty when the variable is set to anything
// else, as a run meant to stand apart must not share the real locks. Runs in
// different scopes do not see each other's locks: test suites that run many
// simulated devices with equal identities at once give each its own.
[[nodiscard]] std::string device_lock_name(const std::string& key);

// Removes the lock files of this scope that no run holds (a station that
// sees many units would otherwise leave one per unit ever seen); how many.
std::size_t device_locks_sweep();

// Why a device was not locked, for the front ends to say in their words.
enum class lock_refusal : std::uint8_t {
    none,
    updating, // another program updates it
    reading,  // another program reads it
    no_scope, // UACFLASH_LOCK_SCOPE names no scope
    no_lock,  // busy: no lock can be taken; unavailable: the run goes on without one
};

struct device_lock_outcome {
    lock_result result = lock_result::taken; // taken, busy or unavailable
    lock_refusal why = lock_refusal::none;
    // The system's words: who holds it, where it can tell; why no lock.
    std::string said;
};

[[nodiscard]] device_lock_outcome device_lock_take(const std::string& key, platform_device_lock& lock);
