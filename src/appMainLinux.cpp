// QuonelCCID: lends this machine's smart-card readers to client programs over TCP.
#include <cstdio>

#include "TVarnoBuildInfo.h"

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    std::printf("QuonelCCID %s\n", VARNO_PRODUCT_VERSION);
    return 0;
}
