// Telling a message with values it does not take must not compile. Built
// twice by the compile tests: as it is, which must build, and with
// WRONG_VALUES, which must not.
#include "tell/tell.h"

int main()
{
    tell_line line;
#ifdef WRONG_VALUES
    tell<message::code_offset>(line, "0x1000");
#else
    tell<message::code_offset>(line, 0x1000u);
#endif
    return 0;
}
