// A device's properties record, read once into one value: its identity as
// hex, its serial number and bus path where the record's layout is known.
// Every command and the station take a device's names from here, with the
// words and JSON fields that name it (the runner keeps the digest and rank
// it tells devices apart by: pool_devices.h).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "pool/session_pool.h"

struct device_record {
    std::string identity; // the record as hex; empty without one
    std::string serial;
    std::string bus_path;
};

[[nodiscard]] device_record device_record_of(const device_probe& probe);
[[nodiscard]] device_record device_record_of(const session_result& result);

// "identity", "serial" and "bus_path", each where it is known.
void device_record_fields(const device_record& record, nlohmann::ordered_json& into);
// list's names after a device: ", serial S, port P", each where known.
[[nodiscard]] std::string device_record_list_words(const device_record& record);
// A candidate in a refusal: "serial S, port P" (or "none" for each).
[[nodiscard]] std::string device_record_candidate(const device_record& record);
// The station's name of a device: "port P (S)", "serial S", or "device N".
[[nodiscard]] std::string device_record_station_name(const device_record& record, std::uint32_t index);
