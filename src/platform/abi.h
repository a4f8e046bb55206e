// Calling convention and text type of the driver's interface library.
#pragma once

#include <cstdint>

#ifdef _WIN32
// The driver's entry points are stdcall; on x64 the keyword is ignored.
#define PLATFORM_CALL __stdcall
#define PLATFORM_EXPORT extern "C" __declspec(dllexport)
using wide_char = wchar_t;
#else
#define PLATFORM_CALL
#define PLATFORM_EXPORT extern "C" __attribute__((visibility("default")))
using wide_char = char16_t;
#endif

static_assert(sizeof(wide_char) == 2, "driver texts are UTF-16");
