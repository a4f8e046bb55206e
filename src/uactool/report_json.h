// The --json view of device reports.
#pragma once

#include <nlohmann/json.hpp>

#include "pool/session_pool.h"

// The version of the documents the tool writes (docs/json.md): a field
// added keeps it, one changed or removed raises it.
inline constexpr int json_schema = 1;

// The view's fields, as docs/json.md lists them.
[[nodiscard]] nlohmann::ordered_json view_of(const session_result& result, session_command command,
                                             bool indistinct);

// Written with bad UTF-8 replaced, never thrown at.
[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value, int indent);
