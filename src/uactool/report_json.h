// Device reports as JSON: the --json view, and what a worker process sends
// back to the tool.
#pragma once

#include <nlohmann/json.hpp>

#include "uactool/device_job.h"

// The view's fields: index, product, firmware, result, error.
[[nodiscard]] nlohmann::ordered_json view_of(const device_report& report, tool_command command);

// Everything a report holds, and back; false when the object is not one.
[[nodiscard]] nlohmann::ordered_json wire_of(const device_report& report);
[[nodiscard]] bool report_of(const nlohmann::ordered_json& wire, device_report& report);

// Written with bad UTF-8 replaced, never thrown at.
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value, int indent);
