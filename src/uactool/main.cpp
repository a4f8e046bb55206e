// uactool: lists, checks and updates devices from the command line.
#include <cstdio>

#include "version.h"

int main()
{
    std::printf("uactool %s\n", UACFLASH_VERSION);
    return 0;
}
