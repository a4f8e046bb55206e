// The --json view of device reports.
#pragma once

#include <nlohmann/json.hpp>

#include "uactool/device_job.h"

// The view's fields: index, product, firmware, result, interrupted, error,
// step, status, status_text, address.
[[nodiscard]] nlohmann::ordered_json view_of(const device_report& report, tool_command command);

// Where and why a device failed, as far as it is known: step, status,
// status_text, address.
void add_failure_fields(nlohmann::ordered_json& object, const device_report& report);

// Written with bad UTF-8 replaced, never thrown at.
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value, int indent);
