// Windows only: the system's words for an error code, without its line end.
#pragma once

#include <string>

[[nodiscard]] std::string windows_error_text(unsigned long code);
