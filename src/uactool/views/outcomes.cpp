#include "uactool/views/outcomes.h"

outcome_word station_outcome_of(const session_result& r)
{
    if (r.outcome == session_outcome::interrupted_before_flash && r.started_unix_ms == 0)
        return outcome_word::not_started;
    // Its index named another device, or none, when its worker began: nothing was sent.
    if (outcome_of(r.outcome).word == outcome_word::failed &&
        (r.reason == session_reason::devices_changed || r.reason == session_reason::no_device_at_index) &&
        r.requests == 0)
        return outcome_word::not_started;
    // Its lock is another program's, or no worker could start: nothing was
    // sent, and the station tries it again while it stays plugged in.
    if (r.reason == session_reason::busy && r.requests == 0)
        return outcome_word::in_use;
    if (r.reason == session_reason::worker_not_started)
        return outcome_word::not_started;
    return outcome_of(r.outcome).word;
}

tool_exit exit_for(session_command command, bool all, const std::vector<session_result>& results)
{
    bool failed = false;
    bool interrupted = false;
    bool rejected = false;
    bool in_use = false;
    for (const session_result& r : results) {
        // list shows a device another program holds as such: no failure.
        const bool held = command == session_command::list && r.failure && r.failure->where == step::busy;
        failed = failed || (outcome_of(r.outcome).word == outcome_word::failed && !held);
        interrupted = interrupted || outcome_interrupted(r.outcome);
        rejected = rejected || r.outcome == session_outcome::rejected;
        in_use = in_use || r.outcome == session_outcome::in_use;
    }
    // list: a device that could not be identified is a failed request; one
    // in use is listed as such, and is no failure.
    if (command == session_command::list)
        return failed ? exit_update_failed : interrupted ? exit_interrupted : exit_done;
    if (!all && results.size() == 1)
        return outcome_of(results[0].outcome).alone;
    return failed        ? exit_update_failed
           : interrupted ? exit_interrupted
           : in_use      ? exit_in_use
           : rejected    ? exit_image
                         : exit_done;
}
