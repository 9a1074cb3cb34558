#pragma once
// Small C-level helpers beside the routines object: reversed copy, XOR copy and the
// build stamp.
#include "TVarnoDefs.h"

// dest[count - 1 - i] = src[i]; returns count, 0 for a null pointer (logged).
uint32_t CopyMemInverse(void *dest, const void *src, uint32_t count);

// Value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
int HexDigitValue(char c);

// XorWithKey (the XOR copy) is declared with the cipher routines in TCVarnoCrypto.h.

// The date and time texts the build stamp uses ("Mmm dd yyyy", "hh:mm:ss"). They are fixed
// when the project is configured, so two builds of the same sources give the same stamp.
const char *VNBuildDateText();
const char *VNBuildTimeText();

// The build stamp: the CRC-32 of a zeroed 60-byte block holding
// "%s:%d:%s:%s" (product code, number, build date, build time). Returns 1 and the stamp,
// or 0 (stamp 0) when the product code is null or no CRC-32 routine is available.
int CalcBuildCRC(const char *productCode, int number, uint32_t *stamp);
// The 60-byte input of the stamp (for checks); returns 1 when it could be formed.
int CalcBuildCRCInput(const char *productCode, int number, uint8_t block[60]);
