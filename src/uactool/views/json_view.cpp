#include "uactool/views/json_view.h"

#include "uactool/views/device_record.h"
#include "uactool/views/device_text.h"
#include "uactool/views/failure_text.h"
#include "uactool/views/outcomes.h"

void identification_fields(const session_result& r, const char* firmware_key, nlohmann::ordered_json& into)
{
    const auto& product = r.identification.product_string;
    const auto& stamp = r.identification.time_stamp;
    into["product"] = result_product(r);
    into["product_hex"] = device_bytes_hex(product.data(), product.size() - 1);
    into[firmware_key] = result_firmware(r);
    if (!device_text_ascii(stamp.data(), stamp.size()))
        into["firmware_hex"] = device_bytes_hex(stamp.data(), stamp.size());
}

nlohmann::ordered_json view_of(const session_result& r, session_command command, bool indistinct)
{
    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    view["index"] = r.index;
    device_record_fields(device_record_of(r), view);
    if (r.identified)
        identification_fields(r, "firmware", view);
    if (command != session_command::list && !r.image_stamp.empty())
        view["image_stamp"] = r.image_stamp;
    const outcome_row& row = outcome_of(r.outcome);
    const bool in_use = r.outcome == session_outcome::in_use;
    if (command != session_command::list || in_use)
        view["result"] = outcome_text(row.word);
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
    const failure_text text = failure_text_of(r);
    // Updated, and what came after the verification (a close that never
    // returned).
    if (!row.erred && !in_use && !text.words.empty())
        view["notice"] = text.error();
    if (!row.erred)
        return view;
    view["error"] = text.error();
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

void print_json(std::FILE* report, const device_report& d)
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["schema"] = json_schema;
    if (d.error.code != nullptr) {
        document["error"] = {{"code", d.error.code}, {"message", d.error.message}};
        if (d.error.has_status)
            document["error"]["status"] = d.error.status;
    }
    if (d.command != session_command::list) {
        document["image"] = d.image;
        if (d.region.known) {
            document["code_offset"] = d.region.code_offset;
            document["code_end_offset"] = d.region.code_end_offset;
            document["flash_address"] = session_flash_base();
        }
    }
    document["devices"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < d.results.size(); ++i)
        document["devices"].push_back(view_of(d.results[i], d.command, i < d.indistinct.size() && d.indistinct[i]));
    const std::string text = json_text(document, 2) + "\n";
    std::fwrite(text.data(), 1, text.size(), report);
    std::fflush(report);
}

std::string json_text(const nlohmann::ordered_json& value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
