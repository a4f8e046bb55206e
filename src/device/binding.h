// Binding to the driver's interface library: the process-wide entry-point
// table, opening and closing a device, and status reporting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/driver_abi.h"
#include "tell/tell.h"

// What the last load found, for a front end that shows it in its own words.
struct binding_load_result {
    const char* library = nullptr; // the stem the platform completes
    bool loaded = false;
    std::string loader_reason;     // the system's words when it did not load
    driver_status enumeration = driver_ok;
    std::uint32_t count = 0;
};

// Loads the library, looks up its entry points, enumerates and tells the
// interface version. 0 bound, -1 failed (message told). A failing
// enumeration other than "no ini" is reported and the load still succeeds.
[[nodiscard]] int sauac_api_load(tell_line& line);
[[nodiscard]] const binding_load_result& sauac_api_load_result();
// The driver's text for a status, as UTF-8; empty without the entry point.
[[nodiscard]] std::string binding_status_text(driver_status status);
int sauac_api_unload();

// Sends the driver's text for status to the debugger output.
void tell_driver_status(tell_line& line, driver_status status);

// Whether the next opens take a device whose sound card is in use; false
// when the library has no such switch (it never refuses one then, or cannot
// be told otherwise).
[[nodiscard]] bool binding_allow_card_in_use(bool allow);

// Null when the device cannot be opened.
// A failed open leaves its status on the line.
[[nodiscard]] device_handle sauac_dev_open(std::uint32_t index, tell_line& line);
[[nodiscard]] int sauac_dev_close(device_handle handle, tell_line& line);
[[nodiscard]] int sauac_dev_get_properties(device_handle handle, void* properties, tell_line& line);

// The device's identity: the driver's properties record as bytes, whatever
// its layout, trailing zero bytes left out. Read twice into a zeroed buffer
// far larger than any record; a byte that differs between the two reads (a
// per-process value) counts as zero. Silent, and no request. False without
// the entry point or when the driver fails it.
inline constexpr std::size_t identity_buffer_size = 64 * 1024;
[[nodiscard]] bool binding_properties_record(device_handle handle, std::vector<std::uint8_t>& identity);

// The serial number and the bus path in such a record, as UTF-8, where its
// layout is known (platform_driver_record_readable); false elsewhere. Either
// is empty when the record has none.
struct record_fields {
    std::string serial;
    std::string bus_path;
};
[[nodiscard]] bool binding_record_fields(const std::vector<std::uint8_t>& identity, record_fields& fields);
[[nodiscard]] std::uint32_t sauac_dev_refresh_count();
// Enumerates again, as after a plug or an unplug, and gives the new count
// (the last one when the enumeration fails).
[[nodiscard]] std::uint32_t sauac_dev_enumerate_again();
// The count that the load read from the driver, without asking it again.
[[nodiscard]] std::uint32_t sauac_dev_count();
[[nodiscard]] std::uint32_t sauac_dev_get_sample_rate(device_handle handle);
[[nodiscard]] int sauac_pnp_register(void* window, std::uint32_t message, tell_line& line);
int sauac_pnp_unregister();

// The two control-request entry points, for the vendor commands. An absent
// entry point yields a nonzero status instead of a call; a request the gate
// refuses is not sent, and the line says it was interrupted.
[[nodiscard]] driver_status binding_request_set(device_handle handle, std::uint8_t entity,
                                                std::uint8_t request, std::uint8_t selector,
                                                std::uint8_t channel, void* data,
                                                std::uint32_t length, std::uint32_t* transferred, tell_line& line);
[[nodiscard]] driver_status binding_request_get(device_handle handle, std::uint8_t entity,
                                                std::uint8_t request, std::uint8_t selector,
                                                std::uint8_t channel, void* data,
                                                std::uint32_t length, std::uint32_t* transferred, tell_line& line);
