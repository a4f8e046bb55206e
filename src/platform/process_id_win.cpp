/*
 * Answers from the Win32 call, whose DWORD needs no cast here.
 */
#include "platform/process_id.h"

#include <windows.h>

unsigned long platform_process_id()
{
    return GetCurrentProcessId();
}
