// The update sequence: image check, band-width test, update init, programming,
// verification and the closing commands.
#pragma once

#include "driver/run.h"

// Returns when the run is to end, with ret set and fp open or not.
void run_update(run_state& run);
