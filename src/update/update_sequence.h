// The update sequence after the image check, shared by both front ends: echo
// test, update init and its status, programming, verification and the
// closing commands.
#pragma once

#include <cstdint>
#include <cstdio>

#include "device/driver_abi.h"
#include "image/code_region.h"
#include "image/image_snapshot.h"
#include "tell/tell.h"

// Reads the code region, with the bytes that fill its last page, into
// snapshot: everything the passes send. Taken right after the checks.
[[nodiscard]] snapshot_result take_region_snapshot(std::FILE* fp, const code_region& region,
                                                   image_snapshot& snapshot);

// The result byte: 0 after a verified update, when the device has been sent
// update exit and finalize; otherwise the failed step's value (-1, or the
// device's status byte after update init). The device stays open either way:
// the caller that opened it closes it.
// An empty snapshot (one that was refused) fails in the echo test, before
// anything is sent.
[[nodiscard]] std::int8_t update_device(const image_snapshot& image, device_handle handle, const code_region& region,
                                        tell_line& line);
