/*
 * Turns a session's result into the JSON object for one device and writes it as text. Keys appear
 * in the order they are set, and a value that is not known is left out instead of being written as
 * null or empty. The outcome's row in outcome_table decides whether the object ends early or goes
 * on with the error and its details.
 */
#include "uactool/report_json.h"

#include "uactool/outcomes.h"
#include "uactool/result_text.h"

nlohmann::ordered_json view_of(const session_result& r, session_command command, bool indistinct)
{
    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    view["index"] = r.index;
    const result_names names = result_names_of(r);
    if (!names.identity.empty())
        view["identity"] = names.identity;
    if (!names.serial.empty())
        view["serial"] = names.serial;
    if (!names.bus_path.empty())
        view["bus_path"] = names.bus_path;
    if (r.identified) {
        view["product"] = result_product(r);
        view["firmware"] = result_firmware(r);
    }
    if (command != session_command::list && !r.image_stamp.empty())
        view["image_stamp"] = r.image_stamp;
    // The word comes from the table, so a missing device reads "failed" as well.
    const outcome_row& row = outcome_of(r.outcome);
    // A list carries no result, except for a device in use, which also names its holder.
    const bool in_use = r.outcome == session_outcome::in_use;
    if (command != session_command::list || in_use)
        view["result"] = row.result;
    if (in_use)
        view["holder"] = result_holder(r);
    if (indistinct)
        view["indistinct"] = true;
    if (row.interrupted != nullptr)
        view["interrupted"] = row.interrupted;
    if (r.reason != session_reason::none)
        view["reason"] = session_reason_word(r.reason);
    // A session that never began (not started after an interrupt) has no time.
    if (command != session_command::list && r.started_unix_ms != 0) {
        view["started"] = utc_text(r.started_unix_ms);
        view["duration_ms"] = r.duration_ms;
        view["requests"] = r.requests;
    }
    // Updated, and what came after the verification (a close that never
    // returned).
    if (!row.erred && !in_use && !result_words(r).empty())
        view["notice"] = result_error(r);
    if (!row.erred)
        return view;
    view["error"] = result_error(r);
    // An erred result may come without a failure record; then the error text stands alone, without
    // a step.
    if (r.failure) {
        const session_failure& f = *r.failure;
        view["step"] = step_word(f.where);
        if (f.has_status) {
            view["status"] = f.status;
            view["status_text"] = f.status_text;
        }
        if (f.has_address)
            view["address"] = f.address;
    }
    return view;
}

std::string json_text(const nlohmann::ordered_json& value, int indent)
{
    // Text stays UTF-8 instead of being escaped to ASCII. Invalid bytes become the replacement
    // character, where the library's default would throw and lose the whole report.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
