// uacflash: firmware updater for USB audio devices. Takes no arguments.
#include "driver/run.h"

int main()
{
    return uacflash_run();
}
