#include "tell/tell.h"

void tell_values(tell_line& line, message id, ...)
{
    if (line.interrupted || line.to == nullptr || line.to->message == nullptr)
        return;
    va_list args;
    va_start(args, id);
    line.to->message(line.to->context, id, args);
    va_end(args);
}

void tell_status_text(tell_line& line, const wide_char* text)
{
    if (!line.interrupted && line.to != nullptr && line.to->status_text != nullptr)
        line.to->status_text(line.to->context, text);
}

void tell_progress_begin(tell_line& line, const char* pass, std::int64_t total)
{
    if (!line.interrupted && line.to != nullptr && line.to->progress_begin != nullptr)
        line.to->progress_begin(line.to->context, pass, total);
}

void tell_progress_done(tell_line& line, std::int64_t done)
{
    if (!line.interrupted && line.to != nullptr && line.to->progress_done != nullptr)
        line.to->progress_done(line.to->context, done);
}

void tell_gate(tell_line& line, gate_event event)
{
    // Interrupted is deliberately not tested, so a notice about the stop gets out even on a line
    // already marked.
    if (line.to != nullptr && line.to->gate != nullptr)
        line.to->gate(line.to->context, event);
}

void tell_failure(tell_line& line, const step_failure& failure)
{
    if (line.interrupted)
        return;
    step_failure merged = failure;
    // Status 5 left first and address 0x10040 left second by the same step merge into one failure
    // with both. The chunk fields come from the later call alone.
    if (line.failed && line.failure.where == failure.where) {
        if (!merged.has_status) {
            merged.has_status = line.failure.has_status;
            merged.status = line.failure.status;
        }
        if (!merged.has_address) {
            merged.has_address = line.failure.has_address;
            merged.address = line.failure.address;
        }
    }
    line.failure = merged;
    line.failed = true;
}

void tell_failed(tell_line& line, step where, std::uint32_t status)
{
    step_failure failure;
    failure.where = where;
    failure.has_status = true;
    failure.status = status;
    tell_failure(line, failure);
}

void tell_failed_at(tell_line& line, step where, std::uint32_t address, bool has_status, std::uint32_t status)
{
    step_failure failure;
    failure.where = where;
    failure.has_address = true;
    failure.address = address;
    failure.has_status = has_status;
    failure.status = status;
    tell_failure(line, failure);
}

void tell_interrupted(tell_line& line)
{
    // Nothing here resets the flag, so a later tell_failure cannot turn the stop back into a
    // failure.
    line.interrupted = true;
    line.failed = false;
}
