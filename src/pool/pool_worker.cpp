// The worker's side of the pool: a process the pool started for one
// device, which runs its session and tells the pool on a pipe.
#include "pool/pool_worker.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "pool/pool_wire.h"
#include "session/request_watch.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How often a worker sends what its device did, and that it lives.
constexpr auto send_interval = std::chrono::milliseconds(100);
constexpr auto alive_interval = std::chrono::milliseconds(500);

constexpr const char worker_option[] = "--worker";
constexpr const char digest_option[] = "--identity";
constexpr const char rank_option[] = "--rank";
constexpr const char count_option[] = "--count";
constexpr const char stall_option[] = "--stall-timeout";
constexpr std::array<const char*, 3> command_words = {"list", "check", "update"};

// ---- the worker's side -------------------------------------------------------

// Every line to the pool, whichever thread writes it, goes whole.
std::mutex send_lock;
// The pipe to the pool, a descriptor of the worker's own: what the driver
// writes to stdout goes to stderr and never into a line.
std::FILE* to_pool = stdout;

void send(const std::string& line)
{
    const std::lock_guard<std::mutex> hold(send_lock);
    // A pool that is gone is not the device's business: the update goes on.
    std::fwrite(line.data(), 1, line.size(), to_pool);
    std::fflush(to_pool);
}

// Each byte on stdin is an interrupt passed on by the pool. Its end means
// the pool is gone: the device is finished all the same, and from then on
// interrupts sent to the worker itself count.
void take_interrupts_from_pool()
{
    for (;;) {
        errno = 0;
        const int c = std::fgetc(stdin);
        // A signal that lands on this thread fails the read: only the real
        // end of the pipe means the pool is gone.
        if (c == EOF && std::ferror(stdin) != 0 && errno == EINTR) {
            std::clearerr(stdin);
            continue;
        }
        if (c == EOF) {
            platform_interrupts_direct();
            return;
        }
        platform_interrupt_raise();
    }
}

// What the device thread leaves for the sender: it never writes to the pipe
// itself, so that a pool that does not read (stopped, or blocked on its
// terminal) never holds the device up. Stale progress is dropped; the passes
// are kept in order.
class progress_sender {
public:
    progress_sender() : thread_([this] { run(); }) {}
    ~progress_sender()
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    progress_sender(const progress_sender&) = delete;
    progress_sender& operator=(const progress_sender&) = delete;

    static void on_pass(void* context, const char* name, std::int64_t total)
    {
        auto& s = *static_cast<progress_sender*>(context);
        {
            const std::lock_guard<std::mutex> hold(s.lock_);
            s.lines_.push_back(wire_pass(name, total));
            s.done_ = 0;
            s.done_new_ = false;
        }
        s.changed_.notify_all();
    }
    // A line sent in its order with the passes.
    void line(std::string text)
    {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            lines_.push_back(std::move(text));
        }
        changed_.notify_all();
    }
    static void on_done(void* context, std::int64_t done)
    {
        auto& s = *static_cast<progress_sender*>(context);
        const std::lock_guard<std::mutex> hold(s.lock_);
        s.done_ = done;
        s.done_new_ = true;
    }

private:
    void run()
    {
        auto alive = clock_type::now();
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait_for(hold, send_interval, [this] { return stop_ || !lines_.empty(); });
            std::deque<std::string> out;
            out.swap(lines_);
            if (done_new_) {
                out.push_back(wire_done(done_));
                done_new_ = false;
            }
            const bool stopping = stop_;
            hold.unlock();
            for (const std::string& line : out)
                send(line);
            if (clock_type::now() - alive >= alive_interval) {
                alive = clock_type::now();
                send(wire_alive(session_in_flash(), session_verified(), session_step_now()));
                send(wire_known(session_progress_result()));
            }
            hold.lock();
            if (stopping && lines_.empty())
                return;
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::int64_t done_ = 0;
    bool done_new_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The one result a worker sends, from whichever thread ends it first.
std::atomic<bool> sent_result {false};

void send_result_once(const session_result& result)
{
    if (!sent_result.exchange(true))
        send(wire_result(result));
}

struct worker_watch_context {
    unsigned stall_seconds = 0;
};

// The device did not answer, or the worker was interrupted while it did not:
// the result says what state the device is in, and the worker ends.
void on_worker_watch_end(watch_verdict verdict, void* context)
{
    const auto& c = *static_cast<const worker_watch_context*>(context);
    session_result result;
    const bool in_flash = session_in_flash();
    if (verdict == watch_verdict::abandoned_after_update || verdict == watch_verdict::stalled_after_update) {
        // The flash is right: updated, with what came after.
        result = session_verified_result();
        result.reason = session_reason::not_closed;
        result.ended_by =
            verdict == watch_verdict::stalled_after_update ? session_ender::stall : session_ender::interrupt;
    } else if (session_verdict_known()) {
        // Its verdict was known and nothing was written: only the close hangs.
        result = session_verified_result();
        result.reason = session_reason::not_closed;
        result.ended_by = verdict == watch_verdict::stalled ? session_ender::stall : session_ender::interrupt;
    } else if (verdict == watch_verdict::abandoned_in_flash) {
        result = session_progress_result();
        result.outcome = session_outcome::interrupted_in_flash;
    } else if (verdict == watch_verdict::abandoned_before_flash ||
               (platform_interrupt_count() > 0 && !in_flash)) {
        // Interrupted before the flash: nothing changed, whatever hangs.
        result.outcome = session_outcome::interrupted_before_flash;
    } else {
        // The step it was in, and what the session knew of the device.
        result = session_progress_result();
        result.outcome = session_outcome::failed;
        result.reason = session_reason::no_answer;
        result.ended_by = session_ender::stall;
        result.maybe_in_update_mode = in_flash;
    }
    if (result.reason != session_reason::none) {
        result.reason_detail = session_call_under_way();
        result.stall_seconds = c.stall_seconds;
    }
    send_result_once(result);
    end_process_now(0);
}

} // namespace

std::vector<std::string> pool_worker_arguments(const session_request& r, const pool_settings& settings)
{
    std::vector<std::string> arguments = {command_words[static_cast<std::size_t>(r.command)], "--device",
                                          std::to_string(r.index), worker_option};
    if (r.command != session_command::list)
        arguments.insert(arguments.end(), {stall_option, std::to_string(settings.stall_seconds)});
    if (r.expect_digest) {
        std::array<char, 24> digest {};
        (void)std::snprintf(digest.data(), digest.size(), "%016llx", static_cast<unsigned long long>(r.digest));
        arguments.insert(arguments.end(), {digest_option, digest.data(), rank_option, std::to_string(r.rank),
                                           count_option, std::to_string(r.expect_count)});
    }
    if (r.reinstall)
        arguments.emplace_back("--reinstall");
    if (r.allow_in_use)
        arguments.emplace_back("--allow-in-use");
    // Last, after "--": a file name may begin with a dash.
    if (r.command != session_command::list)
        arguments.insert(arguments.end(), {"--", settings.image_path});
    return arguments;
}

bool pool_worker_request(const std::vector<std::string>& arguments, session_request& request,
                         std::string& image_path, unsigned& stall_seconds)
{
    // command --device N --worker [options] [-- image]
    if (arguments.size() < 4 || arguments[1] != "--device" || arguments[3] != worker_option)
        return false;
    request = {};
    bool known = false;
    for (std::size_t i = 0; i < command_words.size(); ++i) {
        if (arguments[0] == command_words[i]) {
            request.command = static_cast<session_command>(i);
            known = true;
        }
    }
    char* end = nullptr;
    const unsigned long index = std::strtoul(arguments[2].c_str(), &end, 10);
    if (!known || end == arguments[2].c_str() || *end != '\0')
        return false;
    request.index = static_cast<std::uint32_t>(index);
    stall_seconds = 0;
    image_path.clear();
    for (std::size_t i = 4; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (a == "--" && has_value) {
            image_path = arguments[i + 1];
            return i + 2 == arguments.size();
        }
        if (a == "--reinstall") {
            request.reinstall = true;
        } else if (a == "--allow-in-use") {
            request.allow_in_use = true;
        } else if (a == stall_option && has_value) {
            stall_seconds = static_cast<unsigned>(std::strtoul(arguments[++i].c_str(), nullptr, 10));
        } else if (a == digest_option && has_value) {
            request.expect_digest = true;
            request.digest = std::strtoull(arguments[++i].c_str(), nullptr, 16);
        } else if (a == rank_option && has_value) {
            request.rank = static_cast<std::uint32_t>(std::strtoul(arguments[++i].c_str(), nullptr, 10));
        } else if (a == count_option && has_value) {
            request.expect_count = static_cast<std::uint32_t>(std::strtoul(arguments[++i].c_str(), nullptr, 10));
        } else {
            return false;
        }
    }
    return request.command == session_command::list;
}

int pool_serve(const session_request& request, const std::string& image_path, unsigned stall_seconds)
{
    to_pool = platform_report_stream();
    // While the pool lives, its interrupts are the only ones.
    platform_interrupts_install(true);
    std::thread(take_interrupts_from_pool).detach();
    session_result result;
    std::string reason;
    // Every driver call, from the load on.
    worker_watch_context context {stall_seconds};
    const request_watcher watcher({.stall_ms = static_cast<std::int64_t>(stall_seconds) * 1000,
                                   .on_end = on_worker_watch_end,
                                   .context = &context});
    std::FILE* image = request.command == session_command::list ? nullptr : session_open_image(image_path, reason);
    if (request.command != session_command::list && image == nullptr) {
        result.outcome = session_outcome::rejected;
        result.reason = session_reason::image_unreadable;
        result.reason_detail = image_path + ": " + reason;
        result.failure = session_failure {};
        result.failure->where = step::image;
    } else if (session_load(result)) {
        progress_sender sender;
        const teller progress {&sender, nullptr, nullptr, progress_sender::on_pass, progress_sender::on_done,
                               nullptr};
        session_observer observer;
        observer.layers = &progress;
        observer.notice = [&sender](session_notice what, session_busy busy, const std::string& detail) {
            sender.line(wire_notice(what, busy, detail));
        };
        session_request with_image = request;
        with_image.image = image;
        result = session_run(with_image, pool_session_policy(request.command), observer);
    }
    if (image != nullptr)
        std::fclose(image);
    result.index = request.index;
    send_result_once(result);
    platform_interrupts_release();
    return 0;
}

bool pool_worker_main(const std::vector<std::string>& arguments, const std::string& environment,
                      int& status)
{
    // Only in a process the pool started: a user's command line cannot make
    // a worker of it by accident.
    const char* value = std::getenv(environment.c_str());
    if (value == nullptr || std::string(value) != "1" || arguments.empty())
        return false;
    session_request request;
    std::string image;
    unsigned stall_seconds = 0;
    if (!pool_worker_request({arguments.begin() + 1, arguments.end()}, request, image, stall_seconds))
        return false;
    status = pool_serve(request, image, stall_seconds);
    return true;
}

session_policy pool_session_policy(session_command command)
{
    return {.source = command == session_command::list ? image_source::none : image_source::stream,
            .load = false,
            .status_text = true,
            .close_after_failure = true};
}

