#include "uactool/report_json.h"

#include <array>

namespace {

constexpr std::array<device_outcome, 9> outcomes = {
    device_outcome::listed,  device_outcome::ready,  device_outcome::current,
    device_outcome::rejected, device_outcome::updated, device_outcome::failed,
    device_outcome::missing, device_outcome::interrupted_before_flash, device_outcome::interrupted_in_flash,
};

[[nodiscard]] bool strings_of(const nlohmann::ordered_json& value, std::vector<std::string>& out)
{
    if (!value.is_array())
        return false;
    for (const auto& item : value) {
        if (!item.is_string())
            return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

} // namespace

nlohmann::ordered_json view_of(const device_report& report, tool_command command)
{
    nlohmann::ordered_json view = nlohmann::ordered_json::object();
    view["index"] = report.index;
    if (report.identified) {
        view["product"] = report.product;
        view["firmware"] = report.firmware;
    }
    if (command != tool_command::list)
        view["result"] = outcome_name(report.outcome);
    if (const char* where = interrupted_where(report.outcome); where != nullptr)
        view["interrupted"] = where;
    if (outcome_erred(report.outcome))
        view["error"] = report_error(report);
    return view;
}

nlohmann::ordered_json wire_of(const device_report& report)
{
    return {
        {"index", report.index},
        {"identified", report.identified},
        {"product", report.product},
        {"firmware", report.firmware},
        {"outcome", static_cast<int>(report.outcome)},
        {"messages", report.messages},
        {"status_texts", report.status_texts},
    };
}

bool report_of(const nlohmann::ordered_json& wire, device_report& report)
{
    if (!wire.is_object())
        return false;
    const auto index = wire.find("index");
    const auto identified = wire.find("identified");
    const auto product = wire.find("product");
    const auto firmware = wire.find("firmware");
    const auto outcome = wire.find("outcome");
    const auto messages = wire.find("messages");
    const auto status_texts = wire.find("status_texts");
    if (index == wire.end() || !index->is_number_unsigned() || identified == wire.end() ||
        !identified->is_boolean() || product == wire.end() || !product->is_string() || firmware == wire.end() ||
        !firmware->is_string() || outcome == wire.end() || !outcome->is_number_integer() ||
        messages == wire.end() || status_texts == wire.end())
        return false;
    const auto which = outcome->get<std::int64_t>();
    if (which < 0 || which >= static_cast<std::int64_t>(outcomes.size()))
        return false;
    report.index = index->get<std::uint32_t>();
    report.identified = identified->get<bool>();
    report.product = product->get<std::string>();
    report.firmware = firmware->get<std::string>();
    report.outcome = outcomes[static_cast<std::size_t>(which)];
    report.messages.clear();
    report.status_texts.clear();
    return strings_of(*messages, report.messages) && strings_of(*status_texts, report.status_texts);
}

std::string json_text(const nlohmann::ordered_json& value, int indent)
{
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
