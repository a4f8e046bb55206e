#include "pool/session_pool.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "pool/pool_wire.h"
#include "pool/pool_worker.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto watch_interval = std::chrono::milliseconds(100);
// After a third interrupt, how long the pool waits for its workers to end
// themselves before it ends them.
constexpr auto abandon_grace = std::chrono::seconds(5);

// The pool's observer, for the watcher of this process's own calls (one
// pool per process).
const pool_observer* watched = nullptr;

std::atomic<bool> own_calls_unwatched {false};

// One of this process's driver calls did not return: what is known of the
// session under way, if any, and the process ends.
void on_own_call_end(watch_verdict verdict, void*)
{
    if (own_calls_unwatched)
        return;
    session_result known;
    if (verdict == watch_verdict::abandoned_after_update || verdict == watch_verdict::stalled_after_update ||
        session_verdict_known()) {
        known = session_verified_result();
        known.reason = session_reason::not_closed;
    } else if (verdict == watch_verdict::stalled) {
        known = session_progress_result();
        known.outcome = session_outcome::failed;
        known.reason = session_reason::no_answer;
    } else {
        known = session_progress_result();
        known.outcome = verdict == watch_verdict::abandoned_in_flash ? session_outcome::interrupted_in_flash
                                                                     : session_outcome::interrupted_before_flash;
    }
    known.reason_detail = session_call_under_way();
    std::uint32_t probed = 0;
    const bool probing = session_probing(probed);
    if (probing) {
        // No session yet: the device being probed, at its open.
        known.index = probed;
        if (!known.failure)
            known.failure = session_failure {};
        known.failure->where = step::open;
    }
    const int status = watched != nullptr && watched->stuck ? watched->stuck(verdict, known, probing) : 1;
    end_process_now(status);
}

// In process: the session's line into the pool's observer.
struct here_context {
    const pool_observer* observer;
    std::mutex* lock;
    pool_job job;
};

void on_here_pass(void* context, const char* pass, std::int64_t total)
{
    const auto& c = *static_cast<const here_context*>(context);
    const std::lock_guard<std::mutex> hold(*c.lock);
    if (c.observer->pass)
        c.observer->pass(c.job, pass, total);
}

void on_here_done(void* context, std::int64_t done)
{
    const auto& c = *static_cast<const here_context*>(context);
    const std::lock_guard<std::mutex> hold(*c.lock);
    if (c.observer->progress)
        c.observer->progress(c.job, done);
}

void on_here_gate(void* context, gate_event event)
{
    const auto& c = *static_cast<const here_context*>(context);
    const std::lock_guard<std::mutex> hold(*c.lock);
    if (c.observer->gate)
        c.observer->gate(c.job, event);
}

} // namespace

struct session_pool::job_state {
    session_request request;
    platform_process process;
    bool started = false;
    bool reaped = false;
    bool in_flash = false; // as its worker's last word said
    bool verified = false; // its update was verified, as its worker's last word said
    session_result known;  // what its session knew, as its worker last said
    clock_type::time_point started_at {};
    step now = step::load; // the step it was in, as its worker's last word said
    bool ended = false;    // by the pool, after a third interrupt
    bool reported = false; // its result is in
    int cancels = 0;       // asked for
    int cancels_sent = 0;
    session_result result;
    std::thread reader;
    bool reader_done = false; // its last act: then it may be joined
};

session_pool::session_pool(pool_settings settings, pool_observer observer)
    : settings_(std::move(settings)), observer_(std::move(observer)),
      watcher_({.stall_ms = std::int64_t {settings_.own_stall_seconds} * 1000,
                .on_end = on_own_call_end,
                .context = nullptr})
{
    watched = &observer_;
    if (settings_.placement == pool_placement::workers)
        platform_set_environment(settings_.environment.c_str(), "1");
}

session_pool::~session_pool()
{
    wait();
    watched = nullptr;
}

bool session_pool::load(session_result& failure, std::uint32_t& count)
{
    count = 0;
    if (!session_load(failure))
        return false;
    count = session_device_count();
    return true;
}

std::uint32_t session_pool::enumerate_again()
{
    return session_enumerate_again();
}

bool session_pool::notify_to(void* window, std::uint32_t message)
{
    return session_notify_to(window, message);
}

void session_pool::notify_stop()
{
    session_notify_stop();
}

pool_devices session_pool::discover(std::uint32_t count, std::span<const std::uint32_t> skip,
                                    std::span<const std::uint32_t> later)
{
    return pool_devices_of(session_probe(count, skip, later));
}

void session_pool::unwatch_own_calls()
{
    own_calls_unwatched = true;
}

void session_pool::set_jobs(unsigned jobs)
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        settings_.jobs = jobs;
    }
    changed_.notify_all();
}

pool_job session_pool::submit(const session_request& request)
{
    pool_job job = 0;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back(std::make_unique<job_state>());
        jobs_.back()->request = request;
        job = jobs_.size() - 1;
    }
    changed_.notify_all();
    return job;
}

void session_pool::cancel(pool_job job)
{
    bool here = false;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (job < jobs_.size() && jobs_[job]) {
            ++jobs_[job]->cancels;
            here = settings_.placement == pool_placement::in_process && jobs_[job]->started &&
                   !jobs_[job]->reported;
        }
    }
    // The session in this process meets it at its next request.
    if (here)
        platform_interrupt_raise();
    changed_.notify_all();
}

session_result session_pool::result(pool_job job)
{
    const std::lock_guard<std::mutex> hold(lock_);
    return job < jobs_.size() && jobs_[job] ? jobs_[job]->result : session_result {};
}

void session_pool::forget_reported()
{
    std::vector<std::unique_ptr<job_state>> gone;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        for (auto& j : jobs_)
            // A reader that has not let go of the lock yet: at a later wait.
            if (j && j->reported && j->reaped && (!j->reader.joinable() || j->reader_done))
                gone.push_back(std::move(j));
    }
    for (const auto& j : gone)
        if (j->reader.joinable())
            j->reader.join();
}

bool session_pool::finished_all() const
{
    for (const auto& j : jobs_)
        if (j && !j->reported)
            return false;
    return running_ == 0;
}

void session_pool::wait()
{
    if (settings_.placement == pool_placement::in_process)
        wait_here();
    else
        (void)run_workers(clock_type::time_point::max());
}

bool session_pool::wait_for(std::chrono::milliseconds most)
{
    if (settings_.placement == pool_placement::in_process) {
        wait_here();
        return true;
    }
    const bool all = run_workers(clock_type::now() + most);
    if (settings_.forget_finished)
        forget_reported();
    return all;
}

// Under the lock: a job cancelled (or interrupted) before it started never
// starts; nothing was sent to its device.
void session_pool::never_started(pool_job job)
{
    job_state& j = *jobs_[job];
    j.result = {};
    j.result.index = j.request.index;
    j.result.outcome = session_outcome::interrupted_before_flash;
    j.reported = true;
    j.reaped = true;
    if (observer_.finished)
        observer_.finished(job, j.result);
}

// ---- in this process -----------------------------------------------------------

void session_pool::run_here(pool_job job)
{
    here_context context {&observer_, &lock_, job};
    const teller channel {&context, nullptr, nullptr, on_here_pass, on_here_done, on_here_gate};
    session_observer observer;
    observer.layers = &channel;
    session_request request;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        request = jobs_[job]->request;
    }
    request.image = settings_.image;
    observer.notice = [this, job, &request](session_notice what, session_busy busy, const std::string& detail) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (observer_.notice)
            observer_.notice(job, request.index, what, busy, detail);
    };
    session_result result = session_run(request, pool_session_policy(request.command), observer);
    const std::lock_guard<std::mutex> hold(lock_);
    job_state& j = *jobs_[job];
    j.result = std::move(result);
    j.reported = true;
    j.reaped = true;
    if (observer_.finished)
        observer_.finished(job, j.result);
}

void session_pool::wait_here()
{
    for (;;) {
        pool_job next = 0;
        {
            std::unique_lock<std::mutex> hold(lock_);
            while (next < jobs_.size() && (!jobs_[next] || jobs_[next]->reported))
                ++next;
            if (next == jobs_.size())
                return;
            job_state& j = *jobs_[next];
            if (j.cancels > 0) {
                never_started(next);
                continue;
            }
            j.started = true;
        }
        run_here(next);
    }
}

// ---- in workers ----------------------------------------------------------------

// Under the lock.
void session_pool::start(job_state& j)
{
    std::string reason;
    if (!platform_spawn_self(pool_worker_arguments(j.request, settings_), j.process, reason)) {
        j.result = {};
        j.result.index = j.request.index;
        j.result.outcome = session_outcome::failed;
        j.result.reason = session_reason::worker_not_started;
        j.result.reason_detail = reason;
        j.result.failure = session_failure {};
        j.result.failure->where = step::load;
        j.reported = true;
        j.reaped = true;
        return;
    }
    j.started = true;
    j.started_at = clock_type::now();
    ++running_;
    j.reader = std::thread([this, &j] { read(j); });
}

void session_pool::read(job_state& j)
{
    const pool_job job = [&] {
        const std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = 0; i < jobs_.size(); ++i)
            if (jobs_[i] && jobs_[i].get() == &j)
                return i;
        return jobs_.size();
    }();
    std::string pending;
    std::array<char, 4096> block {};
    for (;;) {
        const std::size_t n = platform_process_read(j.process, block.data(), block.size());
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
                if (observer_.progress)
                    observer_.progress(job, event.done);
                break;
            case wire_kind::notice:
                if (observer_.notice)
                    observer_.notice(job, j.request.index, event.notice, event.busy, event.detail);
                break;
            case wire_kind::alive:
                j.in_flash = event.in_flash;
                j.verified = event.verified;
                j.now = event.now;
                break;
            case wire_kind::known:
                j.known = std::move(event.result);
                break;
            case wire_kind::result:
                // The first result stands.
                if (!j.reported) {
                    j.result = std::move(event.result);
                    j.reported = true;
                }
                break;
            }
        }
    }
    // Reaped under the lock, so that a worker is never ended by an id the
    // system may have given to another process.
    std::unique_lock<std::mutex> hold(lock_);
    const int status = platform_process_wait(j.process);
    j.reaped = true;
    if (!j.reported) {
        // What it knew of the device, what it sent and for how long; the
        // outcome is the pool's.
        j.result = {};
        j.result.identified = j.known.identified;
        j.result.identification = j.known.identification;
        j.result.record = j.known.record;
        j.result.region = j.known.region;
        j.result.image_stamp = j.known.image_stamp;
        j.result.requests = j.known.requests;
        j.result.started_unix_ms = j.known.started_unix_ms;
        if (j.known.started_unix_ms != 0)
            j.result.duration_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - j.started_at).count();
        if (j.verified) {
            // Ended or killed after its update was verified, before its
            // result: the flash is right, the device was not closed.
            j.result.outcome = session_outcome::updated;
            j.result.reason = j.ended ? session_reason::not_closed : session_reason::worker_killed;
            j.result.ended_by = j.ended ? session_ender::pool : session_ender::none;
        } else if (j.ended) {
            j.result.outcome =
                j.in_flash ? session_outcome::interrupted_in_flash : session_outcome::interrupted_before_flash;
        } else {
            // A worker always reports before it exits 0: without a result, 0
            // is what Wine gives a process that was killed.
            j.result.outcome = session_outcome::failed;
            j.result.reason = status <= 0 ? session_reason::worker_killed : session_reason::worker_no_result;
            j.result.reason_detail = status <= 0 ? "" : std::to_string(status);
            // Its last word said it was in the flash: the device may be erased.
            j.result.maybe_in_update_mode = j.in_flash;
            j.result.failure = session_failure {};
            j.result.failure->where = j.now;
        }
    }
    j.result.index = j.request.index;
    j.reported = true;
    --running_;
    if (observer_.finished)
        observer_.finished(job, j.result);
    j.reader_done = true;
    hold.unlock();
    changed_.notify_all();
}

bool session_pool::run_workers(clock_type::time_point until)
{
    std::unique_lock<std::mutex> hold(lock_);
    bool all = false;
    for (;;) {
        // Interrupts go on to every running worker, which applies the same
        // rules to its own device.
        const int interrupts = platform_interrupt_count();
        for (; passed_on_ < interrupts; ++passed_on_) {
            if (observer_.interrupted)
                observer_.interrupted(passed_on_ + 1);
            for (auto& j : jobs_)
                if (j && j->started && !j->reaped)
                    platform_process_interrupt(j->process);
            if (passed_on_ + 1 == 3)
                abandon_at_ = clock_type::now() + abandon_grace;
        }
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            if (!jobs_[i])
                continue;
            job_state& j = *jobs_[i];
            if (!j.started && !j.reported && (j.cancels > 0 || interrupts > 0))
                never_started(i);
            for (; j.started && !j.reaped && j.cancels_sent < j.cancels; ++j.cancels_sent)
                platform_process_interrupt(j.process);
        }
        // After an interrupt nothing new is begun.
        for (std::size_t i = 0; interrupts == 0 && i < jobs_.size() && running_ < settings_.jobs; ++i) {
            if (!jobs_[i])
                continue;
            job_state& j = *jobs_[i];
            if (!j.started && !j.reported) {
                start(j);
                if (j.reported && observer_.finished)
                    observer_.finished(i, j.result);
            }
        }
        // A worker that has not ended itself after the third interrupt is
        // ended: its device is left as it is.
        if (abandon_at_ != clock_type::time_point {} && clock_type::now() >= abandon_at_) {
            for (auto& j : jobs_) {
                if (j && j->started && !j->reaped && !j->ended) {
                    j->ended = true;
                    platform_process_kill(j->process);
                }
            }
        }
        all = finished_all();
        if (all || clock_type::now() >= until)
            break;
        changed_.wait_for(hold, std::min<clock_type::duration>(watch_interval, until - clock_type::now()));
    }
    // The readers of finished workers, so that a pool that runs for long
    // holds no thread of a device long gone.
    std::vector<std::thread> readers;
    // With every result in, each reader is past its last read and only
    // lets go of the lock.
    for (auto& j : jobs_)
        if (j && (all || j->reader_done) && j->reader.joinable())
            readers.push_back(std::move(j->reader));
    hold.unlock();
    for (std::thread& t : readers)
        t.join();
    return all;
}


bool pool_environment_usable(std::string& reason)
{
    if (session_lock_scope_valid())
        return true;
    reason = "UACFLASH_LOCK_SCOPE is set to no lock scope (letters, digits, '-' and '_', at most 160)";
    return false;
}
