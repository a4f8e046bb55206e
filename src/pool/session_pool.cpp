#include "pool/session_pool.h"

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
constexpr auto watch_interval = std::chrono::milliseconds(100);
// After a third interrupt, how long the pool waits for its workers to end
// themselves before it ends them.
constexpr auto abandon_grace = std::chrono::seconds(5);

constexpr const char worker_option[] = "--worker";
constexpr const char identity_option[] = "--identity";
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
    static void on_advance(void* context, std::int64_t bytes)
    {
        auto& s = *static_cast<progress_sender*>(context);
        const std::lock_guard<std::mutex> hold(s.lock_);
        s.done_ += bytes;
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
                send(wire_alive(session_requests_done(), session_in_flash(), session_verified()));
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
        send(wire_result(result, result.has_status ? session_status_text(result.status) : ""));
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
    const std::string call = session_call_under_way();
    const std::string what = call.empty() ? "the device did not answer" : "the driver's " + call + " did not return";
    if (verdict == watch_verdict::abandoned_after_update || verdict == watch_verdict::stalled_after_update) {
        // The flash is right: updated, with what came after.
        result = session_verified_result();
        result.messages = {verdict == watch_verdict::stalled_after_update
                               ? "the device did not close (" + what + " for " + std::to_string(c.stall_seconds) +
                                     " s; its worker was ended)"
                               : "the device did not close (" + what + "; its worker was ended by the interrupt)"};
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
        result.messages = {what + " for " + std::to_string(c.stall_seconds) + " s; its worker was ended"};
        if (in_flash)
            result.messages.emplace_back("the device may be left in update mode: a new run finishes it");
    }
    send_result_once(result);
    end_process_now(0);
}

} // namespace

// ---- the pool's side -----------------------------------------------------------

struct session_pool::worker {
    session_request request;
    platform_process process;
    bool started = false;
    bool reaped = false;
    bool in_flash = false;   // as its last word said
    bool verified = false;   // its update was verified, as its last word said
    bool ended = false;      // by the pool, after a third interrupt
    bool reported = false;   // its result is in
    int cancels = 0;         // asked for
    int cancels_sent = 0;
    pool_result result;
};

session_pool::session_pool(pool_settings settings, pool_observer observer)
    : settings_(std::move(settings)), observer_(std::move(observer))
{
    platform_set_environment(settings_.environment.c_str(), "1");
}

session_pool::~session_pool()
{
    wait();
}

pool_job session_pool::submit(const session_request& request)
{
    pool_job job = 0;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        workers_.push_back(std::make_unique<worker>());
        workers_.back()->request = request;
        job = workers_.size() - 1;
    }
    changed_.notify_all();
    return job;
}

void session_pool::cancel(pool_job job)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (job < workers_.size())
            ++workers_[job]->cancels;
    }
    changed_.notify_all();
}

pool_result session_pool::result(pool_job job)
{
    const std::lock_guard<std::mutex> hold(lock_);
    return job < workers_.size() ? workers_[job]->result : pool_result {};
}

bool session_pool::finished_all() const
{
    for (const auto& w : workers_)
        if (!w->reported)
            return false;
    return running_ == 0;
}

// Under the lock.
void session_pool::start(worker& w)
{
    std::string reason;
    if (!platform_spawn_self(pool_worker_arguments(w.request, settings_), w.process, reason)) {
        w.result = {};
        w.result.result.outcome = session_outcome::failed;
        w.result.result.messages = {"cannot start a worker process: " + reason};
        w.reported = true;
        w.reaped = true;
        return;
    }
    w.started = true;
    ++running_;
    readers_.emplace_back([this, &w] { read(w); });
}

void session_pool::read(worker& w)
{
    const pool_job job = [&] {
        const std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = 0; i < workers_.size(); ++i)
            if (workers_[i].get() == &w)
                return i;
        return workers_.size();
    }();
    std::string pending;
    std::array<char, 4096> block {};
    for (;;) {
        const std::size_t n = platform_process_read(w.process, block.data(), block.size());
        if (n == 0)
            break;
        pending.append(block.data(), n);
        const std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            wire_event event;
            const bool decoded = wire_decode(pending.substr(0, end), event);
            pending.erase(0, end + 1);
            if (!decoded)
                continue;
            switch (event.kind) {
            case wire_kind::pass:
                if (observer_.pass)
                    observer_.pass(job, event.pass, event.total);
                break;
            case wire_kind::done:
                if (observer_.advance)
                    observer_.advance(job, event.done);
                break;
            case wire_kind::alive:
                w.in_flash = event.in_flash;
                w.verified = event.verified;
                break;
            case wire_kind::result:
                // The first result stands.
                if (!w.reported) {
                    w.result = {event.result, event.status_text};
                    w.reported = true;
                }
                break;
            }
        }
    }
    // Reaped under the lock, so that a worker is never ended by an id the
    // system may have given to another process.
    std::unique_lock<std::mutex> hold(lock_);
    const int status = platform_process_wait(w.process);
    w.reaped = true;
    if (!w.reported && w.verified) {
        // Ended or killed after its update was verified, before its result:
        // the flash is right, the device was not closed.
        w.result = {};
        w.result.result.outcome = session_outcome::updated;
        w.result.result.messages = {w.ended ? "the device did not close; its worker was ended after the update "
                                              "was verified"
                                            : "its worker process was killed after the update was verified"};
    } else if (!w.reported && w.ended) {
        w.result = {};
        w.result.result.outcome =
            w.in_flash ? session_outcome::interrupted_in_flash : session_outcome::interrupted_before_flash;
    } else if (!w.reported) {
        // A worker always reports before it exits 0: without a result, 0 is
        // what Wine gives a process that was killed.
        w.result = {};
        w.result.result.outcome = session_outcome::failed;
        w.result.result.messages = {status <= 0 ? "the worker process was killed"
                                                : "the worker process ended without a result (status " +
                                                      std::to_string(status) + ")"};
        // Its last word said it was in the flash: the device may be erased.
        if (w.in_flash)
            w.result.result.messages.emplace_back("the device may be left in update mode: a new run finishes it");
    }
    w.reported = true;
    --running_;
    if (observer_.finished)
        observer_.finished(job, w.result);
    hold.unlock();
    changed_.notify_all();
}

void session_pool::wait()
{
    clock_type::time_point abandon_at {};
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Interrupts go on to every running worker, which applies the same
        // rules to its own device.
        const int interrupts = platform_interrupt_count();
        for (; passed_on_ < interrupts; ++passed_on_) {
            if (observer_.interrupted)
                observer_.interrupted(passed_on_ + 1);
            for (auto& w : workers_)
                if (w->started && !w->reaped)
                    platform_process_interrupt(w->process);
            if (passed_on_ + 1 == 3)
                abandon_at = clock_type::now() + abandon_grace;
        }
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            worker& w = *workers_[i];
            // A job cancelled before it started never starts: nothing was
            // sent to its device.
            if (!w.started && !w.reported && (w.cancels > 0 || interrupts > 0)) {
                w.result = {};
                w.result.result.outcome = session_outcome::interrupted_before_flash;
                w.reported = true;
                w.reaped = true;
                if (observer_.finished)
                    observer_.finished(i, w.result);
            }
            for (; w.started && !w.reaped && w.cancels_sent < w.cancels; ++w.cancels_sent)
                platform_process_interrupt(w.process);
        }
        // After an interrupt nothing new is begun.
        for (std::size_t i = 0; interrupts == 0 && i < workers_.size() && running_ < settings_.jobs; ++i) {
            worker& w = *workers_[i];
            if (!w.started && !w.reported) {
                start(w);
                if (w.reported && observer_.finished)
                    observer_.finished(i, w.result);
            }
        }
        // A worker that has not ended itself after the third interrupt is
        // ended: its device is left as it is.
        if (abandon_at != clock_type::time_point {} && clock_type::now() >= abandon_at) {
            for (auto& w : workers_) {
                if (w->started && !w->reaped && !w->ended) {
                    w->ended = true;
                    platform_process_kill(w->process);
                }
            }
        }
        if (finished_all())
            break;
        changed_.wait_for(hold, watch_interval);
    }
    std::vector<std::thread> readers;
    readers.swap(readers_);
    hold.unlock();
    for (std::thread& t : readers)
        t.join();
}

bool pool_worker_environment(const std::string& environment)
{
    const char* value = std::getenv(environment.c_str());
    return value != nullptr && std::string(value) == "1";
}

std::vector<std::string> pool_worker_arguments(const session_request& r, const pool_settings& settings)
{
    std::vector<std::string> arguments = {command_words[static_cast<std::size_t>(r.command)], "--device",
                                          std::to_string(r.index), worker_option};
    if (r.command != session_command::list)
        arguments.insert(arguments.end(), {stall_option, std::to_string(settings.stall_seconds)});
    if (r.expect_identity) {
        std::array<char, 24> digest {};
        (void)std::snprintf(digest.data(), digest.size(), "%016llx", static_cast<unsigned long long>(r.identity));
        arguments.insert(arguments.end(), {identity_option, digest.data(), rank_option, std::to_string(r.rank),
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
        } else if (a == identity_option && has_value) {
            request.expect_identity = true;
            request.identity = std::strtoull(arguments[++i].c_str(), nullptr, 16);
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

int pool_serve(const session_request& request, const std::string& image_path, unsigned stall_seconds,
               const std::string& program)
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
    const session_load_result loaded = image != nullptr || request.command == session_command::list
                                           ? session_load()
                                           : session_load_result {};
    if (request.command != session_command::list && image == nullptr) {
        result.outcome = session_outcome::rejected;
        result.messages = {"cannot open the image " + image_path + ": " + reason};
    } else if (!loaded.usable) {
        result = session_load_failure(loaded);
    } else {
        progress_sender sender;
        const teller progress {&sender, nullptr, nullptr, progress_sender::on_pass, progress_sender::on_advance,
                               nullptr};
        session_observer observer;
        observer.layers = &progress;
        const std::uint32_t index = request.index;
        observer.notice = [&program, index](const std::string& text) {
            std::fprintf(stderr, "%s: device %u: %s\n", program.c_str(), static_cast<unsigned>(index), text.c_str());
        };
        session_request with_image = request;
        with_image.image = image;
        result = session_run(with_image,
                             {.source = request.command == session_command::list ? image_source::none
                                                                                 : image_source::stream,
                              .load = false,
                              .close_after_failure = true},
                             observer);
    }
    if (image != nullptr)
        std::fclose(image);
    send_result_once(result);
    platform_interrupts_release();
    return 0;
}
