// A file of its own: only the tool names its image by path (the platform's
// path conversion is the tool's), the updater finds its own.
#include "image/image_check.h"
#include "platform/platform.h"
#include "session/session.h"

std::FILE* session_open_image(const std::string& path, std::string& reason)
{
    std::FILE* fp = open_image(platform_native_path(path).c_str());
    if (fp == nullptr)
        reason = platform_open_error();
    return fp;
}

bool session_image_unchanged(std::FILE* image)
{
    return image_unchanged_since_open(image);
}
