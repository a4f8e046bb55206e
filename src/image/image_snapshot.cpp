/*
 * Copies a stretch of an open image file into memory the snapshot owns, emptying the caller's
 * snapshot first and filling it last, so that a failure in between leaves it empty.
 */
#include "image/image_snapshot.h"

#include "image/image_check.h"

snapshot_result image_snapshot_take(std::FILE* fp, std::int32_t code_offset, std::int64_t length,
                                    image_snapshot& snapshot)
{
    snapshot = {};
    if (length > snapshot_max)
        return snapshot_result::too_large;
    if (length <= 0)
        return image_unchanged_since_open(fp) ? snapshot_result::taken : snapshot_result::changed;
    const auto want = static_cast<std::size_t>(length);
    image_snapshot taken;
    taken.data.reset(static_cast<std::uint8_t*>(std::malloc(want)));
    if (taken.data == nullptr)
        return snapshot_result::unreadable;
    if (std::fseek(fp, code_offset, SEEK_SET) != 0)
        return snapshot_result::unreadable;
    taken.size = std::fread(taken.data.get(), 1, want, fp);
    // Reaching the end of the file early is no error here; size then holds the smaller count.
    if (std::ferror(fp) != 0)
        return snapshot_result::unreadable;
    // Checked after the read, so that a change while it read counts too.
    if (!image_unchanged_since_open(fp))
        return snapshot_result::changed;
    snapshot = std::move(taken);
    return snapshot_result::taken;
}
