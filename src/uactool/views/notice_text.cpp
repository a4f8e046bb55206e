#include "uactool/views/notice_text.h"

const char* gate_words(gate_event event)
{
    switch (event) {
    case gate_event::finishing:
        return "interrupted: the update goes on to its end, so that the device keeps a firmware; "
               "interrupt again to stop at once and leave the device in update mode";
    case gate_event::stopped_before_flash: return "interrupted before the flash: nothing on the device was changed";
    case gate_event::stopped_in_flash:
        return "interrupted: the device is left in update mode; run the update again to finish it";
    }
    return "interrupted";
}

std::string busy_words(session_busy busy, const std::string& detail)
{
    const std::string who = detail.empty() ? "" : " (" + detail + ")";
    switch (busy) {
    case session_busy::updating: return "the device is being updated by another program" + who;
    case session_busy::reading: return "the device is being read by another program" + who;
    case session_busy::no_scope:
        return "UACFLASH_LOCK_SCOPE is set to no lock scope (letters, digits, '-' and '_', at most 160): nothing is "
               "sent to a device without its lock";
    case session_busy::no_lock: return "no device lock can be taken (" + detail + "): nothing is sent to the device";
    case session_busy::none: break;
    }
    return detail;
}

std::string notice_words(session_notice what, session_busy busy, const std::string& detail)
{
    switch (what) {
    case session_notice::no_lock: return "no device lock (" + detail + "): going on without one";
    case session_notice::busy: return busy_words(busy, detail);
    case session_notice::taking_in_use:
        return "taking the device all the same, as --allow-in-use asks: its sound stops now. The driver said: " +
               detail;
    }
    return detail;
}
