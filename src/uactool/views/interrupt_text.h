// What each interrupt does, as the tool says it when it comes: for the
// device commands' workers (--all) and for the station. One table.
#pragma once

#include <array>

enum class interrupt_scene { devices, station };

struct interrupt_texts {
    interrupt_scene scene;
    std::array<const char*, 3> nth; // the first, second and third interrupt
};

inline constexpr std::array<interrupt_texts, 2> interrupt_table = {{
    {interrupt_scene::devices,
     {"interrupted: devices in the flash are finished, so that they keep a firmware; the others stop now. "
      "Interrupt again to stop every device at once and leave it in update mode",
      "interrupted again: every device stops at its next request; those in the flash are left in update mode, and "
      "a new run finishes them. A device that does not answer holds its worker until a third interrupt",
      "interrupted a third time: every worker still running is ended now; its device, if in the flash, is left in "
      "update mode, and a new run finishes it"}},
    {interrupt_scene::station,
     {"watch: interrupted: no new device is taken; devices in the flash are finished, the others stop now. "
      "Interrupt again to stop every device at once",
      "watch: interrupted again: every device stops at its next request; those in the flash are left in update "
      "mode, and a new run finishes them",
      "watch: interrupted a third time: every worker still running is ended now"}},
}};

// The text for the count-th interrupt (from 1), or null past the third.
[[nodiscard]] constexpr const char* interrupt_text(interrupt_scene scene, int count)
{
    return count >= 1 && count <= 3 ? interrupt_table[static_cast<std::size_t>(scene)].nth[count - 1] : nullptr;
}
