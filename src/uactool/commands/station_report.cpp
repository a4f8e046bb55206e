/*
 * Sums up logs of one JSON object per line into a text summary, a JSON document or CSV rows.
 * run_station_report cuts each file into lines, parses them and hands the good ones to a single
 * tally, which keeps counts and a small state per unit rather than the lines. CSV rows go out
 * during reading; the text and JSON forms are built from the tally after the last file. A unit's
 * first and last results follow reading order, not timestamps, so the order of the logs matters.
 * Lines that do not parse are listed and change the exit status.
 */
#include "uactool/commands/station_report.h"

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "platform/platform.h"
#include "uactool/exit_status.h"
#include "uactool/views/json_view.h"

namespace {

// Lines are read with RapidJSON (fast enough for a million lines a couple
// of seconds), the document is written with nlohmann as everywhere else.
using json = rapidjson::Value;
using ordered = nlohmann::ordered_json;

// "2027-01-02T16:12:56.426Z" as milliseconds since 1970; none for anything else.
[[nodiscard]] std::optional<std::int64_t> time_of(std::string_view t)
{
    // The length is compared before anything else, so the loop and at() can index t without
    // passing its end.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? t[i] < '0' || t[i] > '9' : t[i] != shape[i])
            return std::nullopt;
    const auto at = [&t](std::size_t from, std::size_t n) {
        int v = 0;
        for (std::size_t i = from; i < from + n; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    const int year = at(0, 4), month = at(5, 2), day = at(8, 2), hour = at(11, 2), minute = at(14, 2),
              second = at(17, 2), ms = at(20, 3);
    // Days from the civil date (proleptic Gregorian).
    const int y = month <= 2 ? year - 1 : year;
    // Integer division rounds toward zero, so a negative year is shifted first: January of year 0
    // has y = -1, which gives era -1 and yoe 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    // The year is counted from March, which puts the leap day at its end. 2 January becomes month
    // 10 of the year before: (153 * 10 + 2) / 5 + 2 - 1 = 307.
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1 January 1970 comes to 719468 before the subtraction, hence day 0. For 2027-01-02, era 5
    // and doe 9803 give 730485 + 9803 - 719468 = 20820 days.
    const std::int64_t days = std::int64_t {era} * 146097 + doe - 719468;
    return ((days * 24 + hour) * 60 + minute) * std::int64_t {60000} + second * 1000 + ms;
}

// A string member, valid while the line is.
[[nodiscard]] std::string_view view_of(const json& line, const char* key)
{
    // FindMember needs an object, which the caller checks before a line reaches the tally. A
    // missing member and one that is not a string both come back empty.
    const auto found = line.FindMember(key);
    return found != line.MemberEnd() && found->value.IsString()
               ? std::string_view(found->value.GetString(), found->value.GetStringLength())
               : std::string_view();
}

// The owning form of view_of, for values that become map keys or CSV fields; the same cases come
// back empty.
[[nodiscard]] std::string text_of(const json& line, const char* key)
{
    const auto found = line.FindMember(key);
    return found != line.MemberEnd() && found->value.IsString()
               ? std::string(found->value.GetString(), found->value.GetStringLength())
               : std::string();
}

// A whole number's text; empty for anything else.
[[nodiscard]] std::string number_of(const json& line, const char* key)
{
    const auto found = line.FindMember(key);
    if (found == line.MemberEnd())
        return {};
    // The unsigned test takes zero and up, including values above the signed range; the signed one
    // is left with the negatives. 1.5 or a quoted "7" passes neither.
    if (found->value.IsUint64())
        return std::to_string(found->value.GetUint64());
    if (found->value.IsInt64())
        return std::to_string(found->value.GetInt64());
    return {};
}

// A device found current counts as a pass just as an updated one does, in both yields.
[[nodiscard]] bool passed(const std::string& outcome)
{
    return outcome == "updated" || outcome == "current";
}

// One field of RFC 4180: quoted where it must be.
[[nodiscard]] std::string csv_field(const std::string& value)
{
    if (value.find_first_of(",\"\r\n") == std::string::npos)
        return value;
    std::string out = "\"";
    // Inner quotes are doubled: the value a "b",c is written as "a ""b"",c".
    for (const char c : value)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The order is shared with the fields array in csv_row, whose length comes from this one. A new
// column must be added at the same place in both.
constexpr std::array<const char*, 14> csv_columns = {
    "time",  "station", "run",     "seq",    "serial", "bus_path",    "product", "firmware_before", "firmware_after",
    "outcome", "reason", "step", "duration_ms", "requests"};

// What is kept of a unit between lines: first_passed is set once, when the unit is first seen,
// while the other two are overwritten by later lines.
struct unit_state {
    bool first_passed = false;
    bool last_passed = false;
    std::int64_t updated_ms = -1; // its last update's time; -1: none
};

// Gathers counts line by line and works out yields, percentiles and rates only when a report is
// asked for. Its size grows with the distinct runs, stations, units and count keys, not with the
// number of lines.
class tally {
public:
    void line(const json& l, std::FILE* csv)
    {
        const std::string_view event = view_of(l, "event");
        // Any event with a readable time widens the span, not just device lines. Minimum and
        // maximum are used because logs of several stations may overlap or come in any order.
        if (const auto t = time_of(view_of(l, "time")); t) {
            first_ms_ = std::min(first_ms_.value_or(*t), *t);
            last_ms_ = std::max(last_ms_.value_or(*t), *t);
        }
        // The view points into the parsed line, so a run seen before costs no string; emplace
        // makes the copy that outlives the line. A run without an id can be counted just by its
        // start event.
        const std::string_view run = view_of(l, "run");
        if (!run.empty() && runs_.find(run) == runs_.end())
            runs_.emplace(run);
        else if (run.empty() && event == "start")
            ++runs_without_id_;
        // The host name stands in for a missing station on start events only; on other events an
        // empty station is ignored.
        std::string_view station = view_of(l, "station");
        if (station.empty() && event == "start")
            station = view_of(l, "host");
        if (!station.empty() && stations_.find(station) == stations_.end())
            stations_.emplace(station);
        if (event == "device")
            device(l, csv);
        else if (event == "restarted")
            restarted(l);
    }

    void write_text(std::FILE* out, std::size_t files, std::size_t lines,
                    const std::vector<std::pair<std::string, std::size_t>>& unparsed) const;
    [[nodiscard]] ordered document(const std::vector<std::string>& files, std::size_t lines,
                                   const std::vector<std::pair<std::string, std::size_t>>& unparsed) const;

private:
    // The prefixes keep the two kinds of key apart, so a serial can never match a record key.
    // Without a serial, the same identity on another bus path counts as another unit.
    [[nodiscard]] static std::string unit_key(const json& l)
    {
        const std::string serial = text_of(l, "serial");
        if (!serial.empty())
            return "serial:" + serial;
        return "record:" + text_of(l, "identity") + "@" + text_of(l, "bus_path");
    }

    void device(const json& l, std::FILE* csv)
    {
        const std::string outcome = text_of(l, "outcome");
        ++outcomes_[outcome];
        // try_emplace leaves a known unit as it is, so first_passed keeps the result of the first
        // line. A unit that fails and then updates has first_passed false and last_passed true: it
        // counts in the yield but not in the first-pass yield.
        const auto [it, fresh] = units_.try_emplace(unit_key(l));
        if (fresh)
            it->second.first_passed = passed(outcome);
        it->second.last_passed = passed(outcome);
        // One failing line adds one to each of the three maps, with a fallback word for an empty
        // value, so the device lines' shares of the three totals stay equal.
        if (outcome == "failed" || outcome == "rejected" || outcome == "interrupted") {
            const std::string reason = text_of(l, "reason");
            ++by_reason_[reason.empty() ? outcome : reason];
            const std::string step = text_of(l, "step");
            ++by_step_[step.empty() ? "unknown" : step];
            const std::string port = text_of(l, "bus_path");
            ++by_port_[port.empty() ? "unknown" : port];
        }
        // A later update replaces the time of an earlier one; a failed attempt leaves it alone.
        if (const auto d = l.FindMember("duration_ms"); outcome == "updated" && d != l.MemberEnd() && d->value.IsInt64())
            it->second.updated_ms = d->value.GetInt64();
        if (csv != nullptr)
            csv_row(l, outcome, csv);
    }

    void restarted(const json& l)
    {
        // Only an explicit false counts as a failure; a missing or non-boolean running_image says
        // nothing about the unit and is skipped.
        const auto running = l.FindMember("running_image");
        if (running == l.MemberEnd() || !running->value.IsBool() || running->value.GetBool())
            return;
        // Back in other firmware: the unit did not pass.
        ++by_reason_["not_running"];
        ++by_step_["restart"];
        const std::string port = text_of(l, "bus_path");
        ++by_port_[port.empty() ? "unknown" : port];
        // find rather than try_emplace: a restart alone must not add a unit, since units are
        // counted from device lines. A later device line can set last_passed again.
        if (const auto found = units_.find(unit_key(l)); found != units_.end())
            found->second.last_passed = false;
    }

    static void csv_row(const json& l, const std::string& outcome, std::FILE* csv)
    {
        const auto number = [&l](const char* key) { return number_of(l, key); };
        // An updated device gets the stamp of the image, a current one keeps the firmware it had,
        // and any other outcome leaves the column empty.
        const std::string after = outcome == "updated"   ? text_of(l, "image_stamp")
                                  : outcome == "current" ? text_of(l, "firmware_before")
                                                         : std::string();
        const std::array<std::string, csv_columns.size()> fields = {
            text_of(l, "time"),    text_of(l, "station"), text_of(l, "run"),   number("seq"),
            text_of(l, "serial"),  text_of(l, "bus_path"), text_of(l, "product"), text_of(l, "firmware_before"),
            after,                 outcome,               text_of(l, "reason"), text_of(l, "step"),
            number("duration_ms"), number("requests")};
        std::string row;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0)
                row += ',';
            row += csv_field(fields[i]);
        }
        row += "\r\n";
        (void)std::fwrite(row.data(), 1, row.size(), csv);
    }

    [[nodiscard]] std::size_t units_passed() const
    {
        return static_cast<std::size_t>(
            std::count_if(units_.begin(), units_.end(), [](const auto& u) { return u.second.last_passed; }));
    }
    [[nodiscard]] std::size_t units_first_passed() const
    {
        return static_cast<std::size_t>(
            std::count_if(units_.begin(), units_.end(), [](const auto& u) { return u.second.first_passed; }));
    }
    // Nearest rank: the smallest value with at least p of them at or below it.
    [[nodiscard]] static std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p)
    {
        // With four values, p = 0.5 gives rank 2, the second smallest; with ten, p = 0.95 gives
        // ceil(9.5) = 10, the largest. The list must not be empty, as the clamp needs an upper
        // bound of at least 1.
        const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    }
    // The update times of the units updated: one each (its last), so that
    // nothing grows with the lines.
    [[nodiscard]] std::vector<std::int64_t> durations() const
    {
        std::vector<std::int64_t> out;
        // A time of 0 is kept; -1 marks a unit that was never updated. The map has no useful
        // order, so the sort below is what percentile and back() rely on.
        for (const auto& [key, unit] : units_)
            if (unit.updated_ms >= 0)
                out.push_back(unit.updated_ms);
        std::sort(out.begin(), out.end());
        return out;
    }
    [[nodiscard]] std::optional<double> units_per_hour() const
    {
        // Without two different times there is no span to divide by. A result therefore also
        // promises that both times are set, which write_text relies on.
        if (!first_ms_ || !last_ms_ || *last_ms_ <= *first_ms_ || units_.empty())
            return std::nullopt;
        // Units are counted whether they passed or not: 30 units over 1200000 ms, or 20 minutes,
        // give 90 per hour.
        return static_cast<double>(units_.size()) * 3600000.0 / static_cast<double>(*last_ms_ - *first_ms_);
    }

    // The transparent comparison lets line() look up a string_view without building a string.
    std::set<std::string, std::less<>> runs_;
    std::size_t runs_without_id_ = 0;
    std::set<std::string, std::less<>> stations_;
    std::unordered_map<std::string, unit_state> units_;
    // Ordered maps, so that the reports list their keys in the same order on each run over the
    // same logs.
    std::map<std::string, std::size_t> outcomes_;
    std::map<std::string, std::size_t> by_reason_;
    std::map<std::string, std::size_t> by_step_;
    std::map<std::string, std::size_t> by_port_;
    // Both stay empty until a line with a readable time arrives.
    std::optional<std::int64_t> first_ms_;
    std::optional<std::int64_t> last_ms_;
};

[[nodiscard]] std::string counts_text(const std::map<std::string, std::size_t>& counts)
{
    std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
    // Largest count first. The copy starts in key order and the sort is stable, so ties stay
    // alphabetical: a 1, b 3, c 1 becomes "b 3, a 1, c 1".
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (const auto& [key, n] : sorted)
        out += (out.empty() ? "" : ", ") + key + " " + std::to_string(n);
    return out.empty() ? "none" : out;
}

// The whole must not be zero, so write_text asks for percentages only when there are units. 7 of 8
// gives 87.5%.
[[nodiscard]] std::string percent(std::size_t part, std::size_t whole)
{
    std::array<char, 32> text {};
    (void)std::snprintf(text.data(), text.size(), "%.1f%%", 100.0 * static_cast<double>(part) /
                                                              static_cast<double>(whole));
    return text.data();
}

void tally::write_text(std::FILE* out, std::size_t files, std::size_t lines,
                       const std::vector<std::pair<std::string, std::size_t>>& unparsed) const
{
    const std::size_t units = units_.size();
    std::string text = "report: " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
                       std::to_string(lines) + " lines, " + std::to_string(runs_.size() + runs_without_id_) +
                       " runs, " + std::to_string(stations_.size()) + " stations\n";
    if (!unparsed.empty()) {
        text += "lines that do not parse: " + std::to_string(unparsed.size()) + "\n";
        for (const auto& [file, number] : unparsed)
            text += "  " + file + ":" + std::to_string(number) + "\n";
    }
    text += "units: " + std::to_string(units) + "; device lines: " + counts_text(outcomes_) + "\n";
    if (units > 0)
        text += "passed: " + std::to_string(units_passed()) + " units; first-pass yield " +
                percent(units_first_passed(), units) + ", yield " + percent(units_passed(), units) + "\n";
    text += "failures by reason: " + counts_text(by_reason_) + "\n";
    text += "failures by step: " + counts_text(by_step_) + "\n";
    text += "failures by port: " + counts_text(by_port_) + "\n";
    // The test for an empty list guards percentile and back(), which both need at least one value.
    if (std::vector<std::int64_t> sorted = durations(); !sorted.empty()) {
        std::array<char, 160> times {};
        (void)std::snprintf(times.data(), times.size(),
                            "update time: median %.2f s, 95th percentile %.2f s, longest %.2f s\n",
                            static_cast<double>(percentile(sorted, 0.5)) / 1000.0,
                            static_cast<double>(percentile(sorted, 0.95)) / 1000.0,
                            static_cast<double>(sorted.back()) / 1000.0);
        text += times.data();
    }
    if (const auto rate = units_per_hour(); rate) {
        // The span can be read without a check of its own, because a rate exists only when both
        // times do.
        std::array<char, 96> line {};
        (void)std::snprintf(line.data(), line.size(), "units per hour: %.1f (over %.1f min)\n", *rate,
                            static_cast<double>(*last_ms_ - *first_ms_) / 60000.0);
        text += line.data();
    }
    (void)std::fwrite(text.data(), 1, text.size(), out);
}

ordered tally::document(const std::vector<std::string>& files, std::size_t lines,
                        const std::vector<std::pair<std::string, std::size_t>>& unparsed) const
{
    ordered doc = {{"schema", json_schema}, {"files", files}, {"lines", lines},
                   {"runs", runs_.size() + runs_without_id_}, {"stations", stations_.size()}};
    // Starts as an array, so that a clean run writes [] and not null.
    ordered bad = ordered::array();
    for (const auto& [file, number] : unparsed)
        bad.push_back({{"file", file}, {"line", number}});
    doc["unparsed"] = bad;
    doc["units"] = units_.size();
    ordered by_outcome = ordered::object();
    for (const auto& [word, n] : outcomes_)
        by_outcome[word] = n;
    doc["device_lines"] = by_outcome;
    doc["passed"] = units_passed();
    const std::size_t units = units_.size();
    // Yields are fractions from 0 to 1 here, not the percentages of the text view, and null when
    // no unit was seen, since 0 would read as a total failure.
    doc["first_pass_yield"] =
        units == 0 ? ordered(nullptr) : ordered(static_cast<double>(units_first_passed()) / static_cast<double>(units));
    doc["yield"] = units == 0 ? ordered(nullptr) : ordered(static_cast<double>(units_passed()) / static_cast<double>(units));
    const auto object_of = [](const std::map<std::string, std::size_t>& counts) {
        ordered o = ordered::object();
        for (const auto& [key, n] : counts)
            o[key] = n;
        return o;
    };
    doc["failures"] = {{"by_reason", object_of(by_reason_)}, {"by_step", object_of(by_step_)},
                       {"by_bus_path", object_of(by_port_)}};
    // Whole milliseconds, where the text view shows seconds; null when no unit has an update time.
    if (std::vector<std::int64_t> sorted = durations(); sorted.empty()) {
        doc["duration_ms"] = nullptr;
    } else {
        doc["duration_ms"] = {{"median", percentile(sorted, 0.5)},
                              {"p95", percentile(sorted, 0.95)},
                              {"max", sorted.back()}};
    }
    const auto rate = units_per_hour();
    doc["units_per_hour"] = rate ? ordered(*rate) : ordered(nullptr);
    return doc;
}

} // namespace

int run_station_report(const report_options& o, std::FILE* out)
{
    tally t;
    std::size_t lines = 0;
    std::vector<std::pair<std::string, std::size_t>> unparsed;
    // Remembered rather than returned at once, so one bad file does not stop the others from being
    // counted.
    bool unreadable = false;
    std::FILE* csv = o.csv ? out : nullptr;
    if (csv != nullptr) {
        // A byte-order mark, so that a spreadsheet opens it as UTF-8.
        std::string header = "\xEF\xBB\xBF";
        for (std::size_t i = 0; i < csv_columns.size(); ++i) {
            if (i > 0)
                header += ',';
            header += csv_columns[i];
        }
        header += "\r\n";
        (void)std::fwrite(header.data(), 1, header.size(), csv);
    }
    for (const std::string& path : o.logs) {
        std::FILE* in = platform_open_read(platform_native_path(path).c_str());
        if (in == nullptr) {
            // Messages go to stderr, so they cannot mix with the report or the CSV rows on out.
            std::fprintf(stderr, "uactool: report: cannot read %s: %s\n", path.c_str(), platform_open_error().c_str());
            unreadable = true;
            continue;
        }
        std::size_t number = 0;
        // Each line in a document of its own, over buffers kept for the run:
        // a document reused would keep every line's memory.
        std::vector<char> values(std::size_t {64} << 10);
        std::vector<char> parsing(std::size_t {16} << 10);
        // Handles one line without its newline. number counts within this file, for messages, and
        // lines counts over all of them. The view is used only during the call, so the caller may
        // reuse the memory behind it afterwards.
        const auto take = [&](std::string_view text) {
            ++number;
            ++lines;
            if (!text.empty() && text.back() == '\r')
                text.remove_suffix(1);
            // The allocators are declared before the document because it uses their memory and
            // must be destroyed first. A line that outgrows the buffers takes extra memory, which
            // goes back when they are destroyed.
            rapidjson::MemoryPoolAllocator<> value_allocator(values.data(), values.size());
            rapidjson::MemoryPoolAllocator<> parse_allocator(parsing.data(), parsing.size());
            rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, rapidjson::MemoryPoolAllocator<>>
                line(&value_allocator, parsing.size(), &parse_allocator);
            // The length is passed because the view has no terminating zero. Invalid UTF-8 is a
            // parse error, so such a line ends up among the unparsed ones.
            line.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
            // An empty line is a parse error too. The object test must come before HasMember,
            // which is valid only on an object.
            if (line.HasParseError() || !line.IsObject() || !line.HasMember("event")) {
                unparsed.emplace_back(path, number);
                return;
            }
            t.line(line, csv);
        };
        // In blocks: a line at a time, whatever the file's length.
        std::vector<char> block(std::size_t {1} << 20);
        // Carries the start of a line across blocks: if one block ends in {"ev, the text waits
        // here until the next block brings the rest and its newline.
        std::string partial;
        for (;;) {
            // Zero means the end of the file or a read error; the ferror test after the loop tells
            // them apart.
            const std::size_t n = std::fread(block.data(), 1, block.size(), in);
            if (n == 0)
                break;
            std::string_view data(block.data(), n);
            for (std::size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
                if (partial.empty()) {
                    take(data.substr(0, end));
                } else {
                    // The newline is left out here as well, so take sees the same text whether or
                    // not the line crossed a block.
                    partial.append(data.substr(0, end));
                    take(partial);
                    partial.clear();
                }
                data.remove_prefix(end + 1);
            }
            partial.append(data);
        }
        // A last line without its newline: torn, unless it parses.
        if (!partial.empty())
            take(partial);
        // Lines read before the error stay in the tally; the file is only marked as unreadable.
        if (std::ferror(in) != 0) {
            std::fprintf(stderr, "uactool: report: %s could not be read to its end\n", path.c_str());
            unreadable = true;
        }
        std::fclose(in);
    }
    if (o.json)
        (void)std::fputs((json_text(t.document(o.logs, lines, unparsed), 2) + "\n").c_str(), out);
    else if (!o.csv)
        t.write_text(out, o.logs.size(), lines, unparsed);
    else
        for (const auto& [file, number] : unparsed)
            std::fprintf(stderr, "uactool: report: %s:%zu does not parse\n", file.c_str(), number);
    if (std::fflush(out) != 0 || std::ferror(out) != 0)
        return exit_report_lost;
    // A lost report outranks the rest, then a file that could not be read, then lines that did not
    // parse. Failed devices in the logs do not change the status.
    return unreadable ? exit_usage : unparsed.empty() ? exit_done : exit_update_failed;
}
