// The --json view of device reports.
#pragma once

#include <nlohmann/json.hpp>

#include "pool/session_pool.h"

// The view's fields: index, identity, serial, bus_path, product, firmware,
// result, holder, indistinct, interrupted, notice, error, step, status,
// status_text, address.
[[nodiscard]] nlohmann::ordered_json view_of(const session_result& result, session_command command,
                                             bool indistinct);

// Written with bad UTF-8 replaced, never thrown at.
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value, int indent);
