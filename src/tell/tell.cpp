#include "tell/tell.h"

namespace {

const teller* channel = nullptr;

} // namespace

void tell_through(const teller* next)
{
    channel = next;
}

void tell_values(message id, ...)
{
    if (channel == nullptr || channel->message == nullptr)
        return;
    va_list args;
    va_start(args, id);
    channel->message(channel->context, id, args);
    va_end(args);
}

void tell_status_text(const wide_char* text)
{
    if (channel != nullptr && channel->status_text != nullptr)
        channel->status_text(channel->context, text);
}

void tell_progress_begin(const char* pass, std::int64_t total)
{
    if (channel != nullptr && channel->progress_begin != nullptr)
        channel->progress_begin(channel->context, pass, total);
}

void tell_progress_advance(std::int64_t bytes)
{
    if (channel != nullptr && channel->progress_advance != nullptr)
        channel->progress_advance(channel->context, bytes);
}

void tell_failure(const step_failure& failure)
{
    if (channel != nullptr && channel->failure != nullptr)
        channel->failure(channel->context, failure);
}

void tell_failed(step where, std::uint32_t status)
{
    step_failure failure;
    failure.where = where;
    failure.has_status = true;
    failure.status = status;
    tell_failure(failure);
}

void tell_failed_at(step where, std::uint32_t address, bool has_status, std::uint32_t status)
{
    step_failure failure;
    failure.where = where;
    failure.has_address = true;
    failure.address = address;
    failure.has_status = has_status;
    failure.status = status;
    tell_failure(failure);
}
