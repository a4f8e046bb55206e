// The entries of one copy of the device model. The build renames the model's
// calls and names the copy (MODEL_COPY_NAME); the casts pick the calls on the
// model's own device among any overloads.
#include "model_copies.h"

#ifndef MODEL_COPY_NAME
#error "MODEL_COPY_NAME names the copy"
#endif

const model_copy MODEL_COPY_NAME = {
    static_cast<void (*)(std::uint32_t)>(device_model_reset),
    static_cast<void (*)(std::span<const std::uint8_t>)>(device_model_set_product),
    static_cast<void (*)(std::span<const std::uint8_t, model_time_stamp_size>)>(device_model_set_time_stamp),
    static_cast<bool (*)()>(device_model_in_update_mode),
    {static_cast<decltype(emulated_model::control)>(device_model_control),
     static_cast<decltype(emulated_model::flash)>(device_model_flash)},
};
