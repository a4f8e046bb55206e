#include "pool/pool_image.h"

pool_image::~pool_image()
{
    if (file_ != nullptr)
        std::fclose(file_);
    platform_image_copy_free(copy_);
}

pool_image_status pool_image::take(const std::string& path, bool copy, std::string& reason)
{
    file_ = session_open_image(path, reason);
    if (file_ == nullptr)
        return pool_image_status::unopened;
    if (!copy)
        return pool_image_status::ready;
    if (!platform_image_copy_make(file_, pool_image_max, copy_, reason))
        return reason.empty() ? pool_image_status::too_large : pool_image_status::unreadable;
    return session_image_unchanged(file_) ? pool_image_status::ready : pool_image_status::changed;
}

session_image_facts pool_image::facts(const std::string& product) const
{
    return session_image_info(file_, product);
}
