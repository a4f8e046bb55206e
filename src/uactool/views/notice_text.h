// The tool's words for what the layers give as codes: the request gate's
// events, a device that was not locked, and the notices beside a session's
// messages.
#pragma once

#include <string>

#include "pool/session_pool.h"

[[nodiscard]] const char* gate_words(gate_event event);
// Why a device was not locked, with who holds it where the system told.
[[nodiscard]] std::string busy_words(session_busy busy, const std::string& detail);
[[nodiscard]] std::string notice_words(session_notice what, session_busy busy, const std::string& detail);
