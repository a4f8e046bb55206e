#include "uactool/views/device_record.h"

#include "platform/hex.h"
#include "uactool/views/device_text.h"

namespace {

[[nodiscard]] device_record from_record(const std::vector<std::uint8_t>& bytes)
{
    device_record record;
    record.identity = hex_text(bytes);
    if (!bytes.empty())
        (void)session_identity_fields(bytes, record.serial, record.bus_path);
    return record;
}

} // namespace

device_record device_record_of(const device_probe& probe)
{
    return from_record(probe.record);
}

device_record device_record_of(const session_result& result)
{
    return from_record(result.record);
}

void device_record_fields(const device_record& record, nlohmann::ordered_json& into)
{
    if (!record.identity.empty())
        into["identity"] = record.identity;
    if (!record.serial.empty())
        into["serial"] = record.serial;
    if (!record.bus_path.empty())
        into["bus_path"] = record.bus_path;
}

std::string device_record_list_words(const device_record& record)
{
    std::string words;
    if (!record.serial.empty())
        words += ", serial " + shown_safely(record.serial);
    if (!record.bus_path.empty())
        words += ", port " + shown_safely(record.bus_path);
    return words;
}

std::string device_record_candidate(const device_record& record)
{
    return "serial " + (record.serial.empty() ? std::string("none") : record.serial) + ", port " +
           (record.bus_path.empty() ? std::string("none") : record.bus_path);
}

std::string device_record_station_name(const device_record& record, std::uint32_t index)
{
    if (!record.bus_path.empty())
        return "port " + record.bus_path + (record.serial.empty() ? "" : " (" + record.serial + ")");
    if (!record.serial.empty())
        return "serial " + record.serial;
    return "device " + std::to_string(index);
}
