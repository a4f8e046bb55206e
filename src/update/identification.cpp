#include "update/identification.h"

#include "image/image_check.h"
#include "tell/results.h"
#include "tell/tell.h"

// The image's search key is the identification's field.
static_assert(image_time_stamp_size == static_cast<std::int32_t>(time_stamp_size));

int identify_device(device_handle handle, product_identification& identity, tell_line& line)
{
    if (sauac_dev_get_product_string(handle, identity.product_string.data(), line) != step_done) {
        tell<message::get_product_string_err>(line);
        return step_failed;
    }
    // The last byte is never part of the answer, so the text always ends.
    identity.product_string.back() = 0;
    tell<message::current_product>(line, reinterpret_cast<const char*>(identity.product_string.data()));
    if (sauac_dev_get_time_stamp(handle, identity.time_stamp.data(), line) != step_done) {
        tell<message::get_time_stamp_err>(line);
        return step_failed;
    }
    // A field without a NUL shows its 32 bytes and no more.
    tell<message::old_compile>(line, static_cast<int>(identity.time_stamp.size()),
         reinterpret_cast<const char*>(identity.time_stamp.data()));
    return step_done;
}
