#include "uactool/workers.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "uactool/report_json.h"

namespace {

constexpr auto advance_interval = std::chrono::milliseconds(100);

void send(const nlohmann::ordered_json& event)
{
    const std::string line = json_text(event, -1) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

[[nodiscard]] nlohmann::ordered_json region_of(const image_region& region)
{
    if (!region.known)
        return nullptr;
    return {{"code_offset", region.code_offset}, {"code_end_offset", region.code_end_offset}};
}

struct worker_state {
    std::uint32_t index = 0;
    platform_process process;
    bool reported = false;
    device_report report;
    image_region region;
};

// One line from a worker: progress, or its report.
void take_line(worker_state& w, const std::string& line, progress_view& view)
{
    const nlohmann::ordered_json event = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!event.is_object())
        return;
    if (const auto pass = event.find("pass"); pass != event.end() && pass->is_string()) {
        const auto total = event.find("total");
        view.pass(w.index, pass->get<std::string>(),
                  total != event.end() && total->is_number_integer() ? total->get<std::int64_t>() : 0);
    } else if (const auto done = event.find("done"); done != event.end() && done->is_number_integer()) {
        view.advance(w.index, done->get<std::int64_t>());
    } else if (const auto result = event.find("report"); result != event.end()) {
        device_report report;
        if (!report_of(*result, report) || report.index != w.index)
            return;
        w.report = report;
        w.reported = true;
        const auto region = event.find("region");
        if (region != event.end() && region->is_object()) {
            const auto start = region->find("code_offset");
            const auto end = region->find("code_end_offset");
            if (start != region->end() && start->is_number_integer() && end != region->end() &&
                end->is_number_integer())
                w.region = {true, start->get<std::int32_t>(), end->get<std::int32_t>()};
        }
    }
}

void read_worker(worker_state& w, progress_view& view)
{
    std::string pending;
    std::array<char, 4096> block {};
    for (;;) {
        const std::size_t n = platform_process_read(w.process, block.data(), block.size());
        if (n == 0)
            break;
        pending.append(block.data(), n);
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            take_line(w, pending.substr(0, end), view);
            pending.erase(0, end + 1);
        }
    }
    const int status = platform_process_wait(w.process);
    if (!w.reported) {
        w.report.index = w.index;
        w.report.outcome = device_outcome::failed;
        w.report.messages = {status < 0 ? "the worker process was killed"
                                        : "the worker process ended without a result (status " +
                                              std::to_string(status) + ")"};
    }
    view.finish(w.index, w.report.outcome);
}

} // namespace

int run_worker(const job_request& request, const std::string& image_path)
{
    device_report report;
    report.index = request.index;
    image_region region;
    std::FILE* image = request.command == tool_command::list ? nullptr : open_image_path(image_path);
    if (request.command != tool_command::list && image == nullptr) {
        report.outcome = device_outcome::rejected;
        report.messages = {"open file err"};
    } else if (load_driver(report.messages, report.status_texts) != 0) {
        report.outcome = device_outcome::missing;
    } else {
        auto last = std::chrono::steady_clock::now();
        std::int64_t done = 0;
        job_progress progress;
        progress.begin = [&](const char* pass, std::int64_t total) {
            done = 0;
            send({{"pass", pass}, {"total", total}});
        };
        progress.advance = [&](std::int64_t bytes) {
            done += bytes;
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= advance_interval) {
                last = now;
                send({{"done", done}});
            }
        };
        report = run_device_job(request, image, region, progress);
    }
    if (image != nullptr)
        std::fclose(image);
    send({{"report", wire_of(report)}, {"region", region_of(region)}});
    return 0;
}

std::vector<device_report> run_workers(tool_command command, const std::string& image_path, bool reinstall,
                                       const std::vector<std::uint32_t>& indices, image_region& region,
                                       progress_view& view)
{
    std::vector<worker_state> workers(indices.size());
    const char* verb = command == tool_command::update ? "update" : command == tool_command::check ? "check" : "list";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        worker_state& w = workers[i];
        w.index = indices[i];
        std::vector<std::string> arguments = {verb, "--device", std::to_string(w.index), worker_option};
        if (reinstall)
            arguments.emplace_back("--reinstall");
        // Last, after "--": a file name may begin with a dash.
        if (command != tool_command::list)
            arguments.insert(arguments.end(), {"--", image_path});
        if (!platform_spawn_self(arguments, w.process)) {
            w.report.index = w.index;
            w.report.outcome = device_outcome::failed;
            w.report.messages = {"cannot start a worker process"};
            w.reported = true;
        }
    }
    std::vector<std::thread> readers;
    for (worker_state& w : workers)
        if (w.process.id != -1)
            readers.emplace_back([&w, &view] { read_worker(w, view); });
    for (std::thread& t : readers)
        t.join();

    std::vector<device_report> reports;
    for (const worker_state& w : workers) {
        if (!region.known && w.region.known)
            region = w.region;
        reports.push_back(w.report);
    }
    return reports;
}
