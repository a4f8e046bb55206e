#include "uactool/report_json.h"

nlohmann::ordered_json view_of(const device_report& report, tool_command command)
{
    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    view["index"] = report.index;
    if (!report.identity.empty())
        view["identity"] = report.identity;
    if (!report.serial.empty())
        view["serial"] = report.serial;
    if (!report.bus_path.empty())
        view["bus_path"] = report.bus_path;
    if (report.identified) {
        view["product"] = report.product;
        view["firmware"] = report.firmware;
    }
    const outcome_row& row = outcome_of(report.outcome);
    const bool in_use = report.outcome == device_outcome::in_use;
    if (command != tool_command::list || in_use)
        view["result"] = row.result;
    if (in_use)
        view["holder"] = report_holder(report);
    if (report.indistinct)
        view["indistinct"] = true;
    if (row.interrupted != nullptr)
        view["interrupted"] = row.interrupted;
    // Updated, and what came after the verification (a close that never
    // returned).
    if (!row.erred && !in_use && !report.messages.empty())
        view["notice"] = report_error(report);
    if (!row.erred)
        return view;
    view["error"] = report_error(report);
    add_failure_fields(view, report);
    return view;
}

void add_failure_fields(nlohmann::ordered_json& object, const device_report& report)
{
    if (report.has_step)
        object["step"] = step_word(report.where);
    if (report.has_status) {
        object["status"] = report.status;
        object["status_text"] = report.status_text;
    }
    if (report.has_address)
        object["address"] = report.address;
}

std::string json_text(const nlohmann::ordered_json& value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
