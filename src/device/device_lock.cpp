#include "device/device_lock.h"

#include <array>
#include <cstdio>
#include <cstdlib>

std::uint64_t record_digest(std::span<const std::uint8_t> record)
{
    // FNV-1a: a collision only makes two devices share a lock, never the
    // other way round.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : record) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}


std::string device_lock_key(bool has_identity, std::uint64_t digest, std::uint32_t rank, std::uint32_t index)
{
    std::array<char, 64> key {};
    // Digest 0x1f with rank 1 gives "000000000000001f-1"; without an identity, index 2 gives
    // "index-2". Both forms fit the array even at their largest numbers.
    if (has_identity)
        (void)std::snprintf(key.data(), key.size(), "%016llx-%u", static_cast<unsigned long long>(digest),
                            static_cast<unsigned>(rank));
    else
        (void)std::snprintf(key.data(), key.size(), "index-%u", static_cast<unsigned>(index));
    return key.data();
}

std::string device_lock_name(const std::string& key)
{
    std::string name = "uacflash-";
    if (const char* scope = std::getenv("UACFLASH_LOCK_SCOPE"); scope != nullptr) {
        const std::string word(scope);
        const bool plain = !word.empty() && word.size() <= 160 &&
                           word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                               std::string::npos;
        if (!plain)
            return {};
        name += word + "-";
    }
    return name + key;
}

std::size_t device_locks_sweep()
{
    const std::string prefix = device_lock_name("");
    if (prefix.empty())
        return 0;
    // This scope's keys alone ("<16 hex>-<rank>" or "index-<n>"), not the
    // names of another scope that starts alike.
    return platform_device_locks_sweep([&prefix](const std::string& name) {
        if (!name.starts_with(prefix))
            return false;
        const std::string key = name.substr(prefix.size());
        const auto digits = [](const std::string& s, const char* set) {
            return !s.empty() && s.find_first_not_of(set) == std::string::npos;
        };
        if (key.starts_with("index-"))
            return digits(key.substr(6), "0123456789");
        return key.size() > 17 && key[16] == '-' && digits(key.substr(0, 16), "0123456789abcdef") &&
               digits(key.substr(17), "0123456789");
    });
}

device_lock_outcome device_lock_take(const std::string& key, platform_device_lock& lock)
{
    device_lock_outcome outcome;
    const std::string name = device_lock_name(key);
    if (name.empty()) {
        outcome.result = lock_result::busy;
        outcome.why = lock_refusal::no_scope;
        return outcome;
    }
    outcome.result = platform_device_lock_take(name, lock, outcome.said);
    switch (outcome.result) {
    case lock_result::refused:
        // Sends nothing, as for a device another program holds.
        outcome.result = lock_result::busy;
        outcome.why = lock_refusal::no_lock;
        break;
    case lock_result::busy: outcome.why = lock_refusal::updating; break;
    case lock_result::busy_reading:
        outcome.result = lock_result::busy;
        outcome.why = lock_refusal::reading;
        break;
    case lock_result::unavailable: outcome.why = lock_refusal::no_lock; break;
    default: break;
    }
    return outcome;
}
