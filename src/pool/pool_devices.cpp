#include "pool/pool_devices.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/hex.h"

pool_devices pool_devices_of(std::vector<device_probe> probes)
{
    pool_devices devices(probes.size());
    std::map<std::uint64_t, std::uint32_t> ranks;
    for (std::uint32_t i = 0; i < probes.size(); ++i) {
        pool_device& d = devices[i];
        d.index = i;
        d.probe = std::move(probes[i]);
        if (!d.probe.known)
            continue;
        d.key = {d.probe.digest, ranks[d.probe.digest]++};
        d.fields_known = session_identity_fields(d.probe.record, d.serial, d.bus_path);
    }
    for (pool_device& d : devices)
        d.shared_digest = d.probe.known && ranks[d.probe.digest] > 1;
    return devices;
}

session_request pool_request_for(session_request request, const pool_devices& devices)
{
    if (request.index >= devices.size() || !devices[request.index].probe.known)
        return request;
    const pool_device& mine = devices[request.index];
    request.expect_digest = true;
    request.digest = mine.key.first;
    request.rank = mine.key.second;
    // Equal records: which is which rests on their order, and so on the count.
    request.expect_count = mine.shared_digest ? static_cast<std::uint32_t>(devices.size()) : 0;
    return request;
}

pool_name_match pool_find(const pool_devices& devices, pool_name_kind kind, const std::string& value,
                          std::vector<std::uint32_t>& matches)
{
    std::string wanted = value;
    if (kind == pool_name_kind::id)
        std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    matches.clear();
    for (const pool_device& d : devices) {
        if (!d.probe.known)
            continue;
        if (kind != pool_name_kind::id && !d.fields_known)
            return pool_name_match::unreadable;
        const std::string have = kind == pool_name_kind::serial ? d.serial
                                 : kind == pool_name_kind::port ? d.bus_path
                                                                : hex_text(d.probe.record);
        if (!have.empty() && have == wanted)
            matches.push_back(d.index);
    }
    return matches.size() == 1 ? pool_name_match::one : matches.empty() ? pool_name_match::none
                                                                         : pool_name_match::several;
}
