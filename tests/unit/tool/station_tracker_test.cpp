// The station's tracker as a table of scenarios: what each look at the bus
// takes and tells, and what each finished job leaves, with no device.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "uactool/station/tracker.h"

namespace {

// A look's devices, one word per index: a letter is a device whose record
// reads as that letter (equal letters: equal records), "?" one whose record
// cannot be read, "~" a playing card.
[[nodiscard]] pool_devices bus(const std::string& words)
{
    // The position of a word is the device's index: "A B" puts A at 0 and B at 1. An empty string
    // gives no probes, which is how a scenario shows a bare bus.
    std::vector<device_probe> probes;
    std::istringstream in(words);
    for (std::string w; in >> w;) {
        device_probe p;
        // A playing card is in use and not known, an unreadable one is neither, so the tracker can
        // tell the two apart though both lack a record.
        p.in_use = w == "~";
        p.known = w != "?" && w != "~";
        if (p.known) {
            // The letter's character code serves as digest and as the one-byte record: A gives 65
            // in both. Equal letters therefore match by either.
            p.digest = static_cast<unsigned char>(w[0]);
            p.record = {static_cast<std::uint8_t>(w[0])};
        }
        probes.push_back(p);
    }
    return pool_devices_of(probes);
}

// One line of a scenario. In a look the three lists are the exact results expected, and a list
// left empty means that nothing of the kind may be reported. In a finish only op, job and now have
// an effect.
struct step {
    // "look": the bus as above; take, tell and identify list indices.
    // "done", "in_use", "gone", "updated" (finalize sent), "identified",
    // "unread": the latest job of index `job` finishes so.
    std::string op;
    std::string devices;
    std::vector<std::uint32_t> take;
    std::vector<std::uint32_t> tell;
    // The index the device had when its job was made, not a job number; the test looks the number
    // up.
    std::uint32_t job = 0;
    // The clock is handed to the tracker, so the restart window is tested without waiting.
    // Scenarios in which time plays no part leave it at 0.
    std::int64_t now = 0; // ms
    std::vector<std::uint32_t> identify = {};
};

struct scenario {
    const char* name;
    std::vector<step> steps;
};

// Plays each scenario step by step and stands in for the pool: it numbers the jobs, reports them
// to the tracker as they would progress, and finishes them when a step says so.
TEST(StationTracker, EachPlugIsHandledOnceAndNothingElse)
{
    // With equal records only the count can show a new plug. After both A units are done and one
    // is unplugged, one handled A remains; when two are seen again, exactly one is new, and the
    // tracker takes index 1.
    const scenario scenarios[] = {
        {"plug, seen again, unplug, replug",
         {{"look", "A", {0}, {}}, {"done", "", {}, {}, 0}, {"look", "A", {}, {}}, {"look", "", {}, {}},
          {"look", "A", {0}, {}}}},
        {"a waiting device is not taken twice", {{"look", "A B", {0, 1}, {}}, {"look", "A B", {}, {}}}},
        {"equal records are handled by count",
         {{"look", "A A", {0, 1}, {}}, {"done", "", {}, {}, 0}, {"done", "", {}, {}, 1}, {"look", "A A", {}, {}},
          {"look", "A", {}, {}}, {"look", "A A", {1}, {}}}},
        {"a playing card is told once, then taken when it stops",
         {{"look", "~", {}, {0}}, {"look", "~", {}, {}}, {"look", "A", {0}, {}}}},
        {"a handled device whose card starts playing is that device still",
         {{"look", "A", {0}, {}}, {"done", "", {}, {}, 0}, {"look", "~", {}, {}}, {"look", "A", {}, {}}}},
        {"... while another is plugged in",
         {{"look", "A B", {0, 1}, {}}, {"done", "", {}, {}, 0}, {"done", "", {}, {}, 1}, {"look", "~ B C", {2}, {}},
          {"look", "A B C", {}, {}}}},
        {"a unit found in use at its start is tried again at the next look",
         {{"look", "A", {0}, {}}, {"in_use", "", {}, {}, 0}, {"look", "A", {0}, {}}, {"done", "", {}, {}, 0},
          {"look", "A", {}, {}}}},
        {"a job whose index changed under it is forgotten: the unit is taken again",
         {{"look", "A B", {0, 1}, {}}, {"done", "", {}, {}, 0}, {"gone", "", {}, {}, 1}, {"look", "B", {0}, {}}}},
        {"an unreadable device elsewhere hides no unplug",
         {{"look", "A ?", {0}, {}}, {"done", "", {}, {}, 0}, {"look", "?", {}, {}}, {"look", "A ?", {0}, {}}}},
        {"a device whose record another program holds is gone, and comes back as a new plug",
         {{"look", "A B", {0, 1}, {}}, {"done", "", {}, {}, 0}, {"look", "? B", {}, {}}, {"look", "A B", {0}, {}}}},
        // The card cannot be told from a new one at its new index: it is told again.
        {"indices shift under a playing card: the unit that left is gone",
         {{"look", "A ~", {0}, {1}}, {"done", "", {}, {}, 0}, {"look", "~", {}, {0}}, {"look", "~ A", {1}, {}}}},
        {"a unit that restarts after finalize is identified, never updated again",
         {{"look", "A", {0}, {}}, {"updated", "", {}, {}, 0, 1000}, {"look", "", {}, {}, 0, 2000},
          {"look", "A", {}, {}, 0, 3000, {0}}, {"identified", "", {}, {}, 0, 3100}, {"look", "A", {}, {}, 0, 4000},
          {"look", "", {}, {}, 0, 5000}, {"look", "A", {0}, {}, 0, 6000}}},
        {"one that comes back after the window is a new plug",
         {{"look", "A", {0}, {}}, {"updated", "", {}, {}, 0, 1000}, {"look", "", {}, {}, 0, 2000},
          {"look", "", {}, {}, 0, 22000}, {"look", "A", {0}, {}, 0, 23000}}},
        {"one that stays past the window and is then unplugged is gone",
         {{"look", "A", {0}, {}}, {"updated", "", {}, {}, 0, 1000}, {"look", "A", {}, {}, 0, 30000},
          {"look", "", {}, {}, 0, 31000}, {"look", "A", {0}, {}, 0, 32000}}},
        {"a unit updated whose card then plays has not restarted",
         {{"look", "A", {0}, {}}, {"updated", "", {}, {}, 0, 1000}, {"look", "~", {}, {}, 0, 2000},
          {"look", "A", {}, {}, 0, 3000}}},
        {"one back but not yet readable is asked again",
         {{"look", "A", {0}, {}}, {"updated", "", {}, {}, 0, 1000}, {"look", "", {}, {}, 0, 2000},
          {"look", "A", {}, {}, 0, 3000, {0}}, {"unread", "", {}, {}, 0, 3100}, {"look", "A", {}, {}, 0, 3200, {0}}}},
        {"a unit unplugged after the one whose card starts playing moves no index",
         {{"look", "A B", {0, 1}, {}}, {"done", "", {}, {}, 0}, {"look", "A ?", {}, {}}, {"look", "~", {}, {}},
          {"look", "A", {}, {}}}},
        // Seen gone before its job's result came: its return is a plug, or
        // after finalize its restart.
        {"a unit replugged while its job still runs is taken again",
         {{"look", "A", {0}, {}}, {"look", "", {}, {}}, {"done", "", {}, {}, 0}, {"look", "A", {0}, {}}}},
        {"a unit that restarts before its result came is identified",
         {{"look", "A", {0}, {}, 0, 0}, {"look", "", {}, {}, 0, 900}, {"updated", "", {}, {}, 0, 1000},
          {"look", "A", {}, {}, 0, 2000, {0}}}},
        {"a playing card beside a replugged unit",
         {{"look", "~ B", {1}, {0}}, {"done", "", {}, {}, 1}, {"look", "~", {}, {}}, {"look", "~ B", {1}, {}}}},
    };
    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A new tracker for each scenario, with a restart window of 20000 ms. A unit finalized at
        // 1000 and back at 3000 is within it and is identified; one still missing at 22000 is
        // 21000 ms past its finalize, so its return at 23000 is a new plug.
        station_tracker tracker(20000);
        pool_job next = 0;
        // Holds the latest job for each index. Entries stay when a device leaves the bus, which
        // lets a step finish a job whose unit has already been unplugged.
        std::map<std::uint32_t, pool_job> job_of;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const step& st = s.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + st.op + " " + st.devices);
            if (st.op == "look") {
                const pool_devices devices = bus(st.devices);
                // The second argument has one flag per device, so its size must follow the bus,
                // down to an empty vector for a bare one. The flags are all set here.
                const station_tracker::look_result r =
                    tracker.look(devices, std::vector<bool>(devices.size(), true), st.now);
                EXPECT_EQ(r.take, st.take);
                EXPECT_EQ(r.playing, st.tell);
                EXPECT_EQ(r.identify, st.identify);
                // Both calls must name the same job, so the number moves on only in the second.
                for (const std::uint32_t index : r.take) {
                    job_of[index] = next;
                    tracker.submitted(next, devices[index]);
                    tracker.running(next++);
                }
                // An identification is announced by one call and replaces the index's earlier job.
                // In the restart scenario the update is job 0 and the identification job 1, so the
                // step at 3100 finishes job 1.
                for (const std::uint32_t index : r.identify) {
                    job_of[index] = next;
                    tracker.identifying(next++, devices[index]);
                }
                continue;
            }
            // Without this check, operator[] below would insert the missing index and quietly
            // finish job 0.
            ASSERT_TRUE(job_of.count(st.job));
            // Each op sets at most one of the flags; "done" and "unread" set none.
            const station_tracker::finish_result f =
                tracker.finished(job_of[st.job], {.retry = st.op == "in_use",
                                                  .gone = st.op == "gone",
                                                  .finalized = st.op == "updated",
                                                  .identified = st.op == "identified",
                                                  .now_ms = st.now});
            EXPECT_TRUE(f.ours);
            // Only a job whose index changed under it asks for another look at once, and only an
            // identification that could not read the device leaves no line to show.
            EXPECT_EQ(f.look_again, st.op == "gone");
            EXPECT_EQ(f.line, st.op != "unread");
        }
    }
}

// A unit that stays in use is told once, however often it is retried; the
// tracker looks again while one waits.
TEST(StationTracker, AnInUseRetryStaysSilent)
{
    station_tracker tracker;
    const pool_devices devices = bus("A");
    // The bus never changes, yet index 0 is taken in each round, because a job that ends with
    // retry does not count its unit as handled.
    for (int round = 0; round < 3; ++round) {
        const station_tracker::look_result r = tracker.look(devices, {true});
        ASSERT_EQ(r.take, std::vector<std::uint32_t> {0});
        // The job is submitted but not reported as running, and waiting() must count it.
        tracker.submitted(static_cast<pool_job>(round), devices[0]);
        EXPECT_EQ(tracker.waiting(), 1u);
        // The call that ends the job stands inside the check, so it must happen exactly once per
        // round. The line is due in round 0 and withheld in rounds 1 and 2.
        EXPECT_EQ(tracker.finished(static_cast<pool_job>(round), {.retry = true}).line, round == 0);
        EXPECT_TRUE(tracker.retrying());
    }
    // The rounds used jobs 0 to 2, so 99 is unknown to the tracker, which must disown it.
    EXPECT_FALSE(tracker.finished(99, {}).ours) << "a job it never had";
}

} // namespace
