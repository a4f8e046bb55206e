// The updater's console: the layers' messages as their catalogue bytes,
// the driver's status texts on the debugger channel, and the progress line.
//
// Messages are written to standard output as GBK bytes, exactly as the
// catalogue spells them, each written through as it is told. Only on an
// interactive console does anything else appear: a progress line that is
// redrawn in place and cleared before every message, and, on a UTF-8
// terminal, the arrows of the fixed texts shown in UTF-8.
#pragma once

#include "tell/tell.h"

// Looks at what standard output is; sets a console up for GBK.
void console_begin();
// Clears the progress line and gives the console back as it was found.
void console_end();

// The observer that renders into this console.
[[nodiscard]] const teller* console_teller();

// From now on nothing more is shown: the run was stopped by an interrupt.
void console_silence();

// Takes the progress line off the screen, before other output shares it.
void console_clear_progress();
