#include "TCVarnoRotPadroes.h"

#include <cstdio>
#include <cstring>

#include "TCVarnoCrypto.h"
#include "TVarnoBuildInfo.h"
#include "TVarnoDebug.h"

// The build date and time that enter the build stamp. They are fixed texts (configurable
// with VARNO_BUILD_DATE / VARNO_BUILD_TIME), not the compiler's clock, so that every build
// of the same sources carries the same stamp.
#ifndef VARNO_BUILD_DATE
#define VARNO_BUILD_DATE "Jan  1 2025"
#endif
#ifndef VARNO_BUILD_TIME
#define VARNO_BUILD_TIME "00:00:00"
#endif

const char *VNBuildDateText() { return VARNO_BUILD_DATE; }
const char *VNBuildTimeText() { return VARNO_BUILD_TIME; }

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

uint32_t CopyMemInverse(void *dest, const void *src, uint32_t count)
{
    if (!dest || !src) {
        VNLOG(VNLVL_ERROR, "CopyMemInverse",
              "Parametro invalido na Falha CopyMemInverse, buffDest=[%p] buffOrigem=[%p]\n", dest,
              src);
        return 0;
    }
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    if (d == s) {
        for (uint32_t i = 0; i < count / 2; i++) {
            uint8_t t = d[i];
            d[i] = d[count - 1 - i];
            d[count - 1 - i] = t;
        }
        return count;
    }
    for (uint32_t i = 0; i < count; i++)
        d[count - 1 - i] = s[i];
    return count;
}

int CalcBuildCRCInput(const char *productCode, int number, uint8_t block[60])
{
    if (!productCode || !block)
        return 0;
    memset(block, 0, 60);
    // Cut at 59 characters: the block always keeps a terminating zero.
    snprintf((char *)block, 60, "%s:%d:%s:%s", productCode, number, VNBuildDateText(),
             VNBuildTimeText());
    return 1;
}

int CalcBuildCRC(const char *productCode, int number, uint32_t *stamp)
{
    if (stamp)
        *stamp = 0;
    uint8_t block[60];
    if (!CalcBuildCRCInput(productCode, number, block))
        return 0;
    uint32_t crc = CVarnoCRC32_Calc(block, sizeof(block));
    if (stamp)
        *stamp = crc;
    return 1;
}
