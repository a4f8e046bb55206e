// The current process's id, for file names that several processes share a
// pattern of. A header of its own so that the simulated driver library can
// take it without the rest of the platform layer.
#pragma once

[[nodiscard]] unsigned long platform_process_id();
