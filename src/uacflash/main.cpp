// uacflash: firmware updater for USB audio devices. Takes no arguments.
#include "uacflash/run.h"

int main()
{
    return uacflash_run();
}
