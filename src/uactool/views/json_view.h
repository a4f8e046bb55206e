// The --json view of the device commands (list, check, update), as
// docs/json.md lists its fields.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "pool/session_pool.h"
#include "uactool/views/device_report.h"

// The version of the documents the tool writes (docs/json.md): a field
// added keeps it, one changed or removed raises it.
inline constexpr int json_schema = 1;

// One device's fields.
[[nodiscard]] nlohmann::ordered_json view_of(const session_result& result, session_command command,
                                             bool indistinct);

// The identification: "product" and "product_hex" (the bytes, for a
// script that compares them), the time stamp under firmware_key, and
// "firmware_hex" where it is not plain ASCII.
void identification_fields(const session_result& result, const char* firmware_key, nlohmann::ordered_json& into);

// The whole document: the image's region where known, every device, and
// the run's error where there is one.
void print_json(std::FILE* report, const device_report& report_of_run);

// Written with bad UTF-8 replaced, never thrown at.
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value, int indent);
