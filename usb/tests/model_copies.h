// Copies of the simulator's device model, each with its own state, one per
// emulated device, for the tests that update several devices at the same
// time. Each copy is the model's own file built again with its calls renamed
// (usb/tests/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <span>

#include "device_model.h"
#include "emulated_usb.h"

struct model_copy {
    void (*reset)(std::uint32_t flash_size);
    void (*set_product)(std::span<const std::uint8_t> product);
    void (*set_time_stamp)(std::span<const std::uint8_t, model_time_stamp_size> time_stamp);
    bool (*in_update_mode)();
    emulated_model model;
};

extern const model_copy model_copy_0;
extern const model_copy model_copy_1;
