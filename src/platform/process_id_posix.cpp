/*
 * Answers with getpid's signed pid_t, cast to the shared unsigned type.
 */
#include "platform/process_id.h"

#include <unistd.h>

unsigned long platform_process_id()
{
    return static_cast<unsigned long>(getpid());
}
