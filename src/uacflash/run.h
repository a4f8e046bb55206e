// The updater's run: its policy for the one device session, its console,
// and the key-press wait.
#pragma once

// One whole run, from the build stamp to the key-press wait; the exit status.
[[nodiscard]] int uacflash_run();
