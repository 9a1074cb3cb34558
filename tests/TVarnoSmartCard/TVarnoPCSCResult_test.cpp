// The VNError <-> PC/SC result maps, the result texts and DebugError.
#include "TVarnoPCSC.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(TVarnoPCSCResult, VNErrorToResultTable)
{
    const struct {
        VNError e;
        uint32_t r;
    } rows[] = {
        {0, 0}, {2, 87}, {9, 120}, {13, 50}, {14, 10046}, {15, 122}, {25, 183},
        {98308, 6}, {98318, 0x80100068u}, {98319, 0x8010002Eu}, {98320, 0x80100017u},
        {98321, 0x80100010u}, {98325, 0x80100011u},
        // the card states and failures of the USB token back-end, and its list not ready
        {24, 0x80100010u}, {0x18016, 0x8010000Cu}, {0x18017, 0x80100067u}, {0x18018, 0x80100069u},
        {0x18019, 0x80100016u}, {0x1801A, 1359},
        // a remote back-end's context lost with its connection
        {0x1801B, 0x8010001Eu},
        // the status-change wait that ran out or was cancelled
        {0x1801C, 0x8010000Au}, {0x1801D, 0x80100002u},
        // unmapped numbers give the internal-error code
        {4, 1359}, {32, 1359}, {6, 1359}, {-1, 1359}, {98309, 1359},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.r, TVarnoPCSCBase::VNErrorToResult(row.e)) << "VNError " << row.e;
}

TEST(TVarnoPCSCResult, ResultToVNErrorTable)
{
    const struct {
        uint32_t r;
        VNError e;
    } rows[] = {
        {0, 0}, {4, 98319}, {6, 98308}, {50, 13}, {87, 2}, {120, 9}, {122, 15}, {183, 25},
        {10046, 14}, {0x80100010u, 98321}, {0x80100011u, 98325}, {0x80100017u, 98320},
        {0x8010002Eu, 98319}, {0x80100068u, 98318},
        {0x8010000Cu, 0x18016}, {0x80100067u, 0x18017}, {0x80100069u, 0x18018}, {0x80100016u, 0x18019},
        {1359, 0x1801A},
        // a lost remote context, a wait that ran out or was cancelled: words no client knows
        {0x8010001Eu, 4}, {0x8010000Au, 4}, {0x80100002u, 4},
        // everything else gives 4
        {0x80100009u, 4}, {0x8010001Du, 4}, {0xFFFFFFFFu, 4}, {0x80100066u, 4},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.e, TVarnoPCSCBase::ResultToVNError(row.r)) << std::hex << "result 0x" << row.r;
}

TEST(TVarnoPCSCResult, MapsAreNotInverseWhereKept)
{
    // 4 and 0x8010002E both become 98319, which maps back to 0x8010002E
    EXPECT_EQ(0x8010002Eu, TVarnoPCSCBase::VNErrorToResult(TVarnoPCSCBase::ResultToVNError(4)));
    // a result outside the second map reaches a remote caller as 1359
    EXPECT_EQ(1359u, TVarnoPCSCBase::VNErrorToResult(TVarnoPCSCBase::ResultToVNError(0x8010001Du)));
}

TEST(TVarnoPCSCResult, EveryUSBBackendResultCrossesTheWireUnchanged)
{
    // What the USB token back-end answers: the server turns it into the error word, and
    // the client's remote back-end turns that back into the same PC/SC code (never the
    // fallback 4). The token's wait that ran out or was cancelled is no error on the wire:
    // the server answers it 0 with the records.
    const uint32_t results[] = {
        0, 87, 50, 10046, 122, 0x8010002Eu, 1359, 0x8010000Cu, 0x80100067u, 0x80100069u, 0x80100016u,
        0x80100010u, 0x80100017u,
    };
    for (uint32_t r : results) {
        VNError e = TVarnoPCSCBase::ResultToVNError(r);
        EXPECT_NE(4, e) << std::hex << "result 0x" << r;
        EXPECT_EQ(r, TVarnoPCSCBase::VNErrorToResult(e)) << std::hex << "result 0x" << r;
    }
    // the list not ready (24) reaches the client as SCARD_E_NOT_READY
    EXPECT_EQ(0x80100010u,
              TVarnoPCSCBase::VNErrorToResult(TVarnoPCSCBase::ResultToVNError(TVarnoPCSCBase::VNErrorToResult(24))));
}

TEST(TVarnoPCSCResult, Texts)
{
    EXPECT_STREQ("SCARD_S_SUCCESS: Command successful.", TVarnoPCSCBase::ResultSCToText(0));
    EXPECT_STREQ("Unknown error", TVarnoPCSCBase::ResultSCToText(0x80100018u));
    EXPECT_STREQ("Unknown error", TVarnoPCSCBase::ResultSCToText(87));
    EXPECT_STREQ("SCARD_E_NO_READERS_AVAILABLE: Cannot find a smart card reader.",
                 TVarnoPCSCBase::ResultSCToText(0x8010002Eu));
    EXPECT_STREQ("SCARD_E_UNSUPPORTED_FEATURE: Feature not supported.",
                 TVarnoPCSCBase::ResultSCToText(0x80100022u));
    EXPECT_STREQ("SCARD_W_SECURITY_VIOLATION: Access denied.", TVarnoPCSCBase::ResultSCToText(0x8010006Au));
    // every SCARD_ text starts with its own name
    int known = 0;
    for (uint32_t r = 0x80100000u; r <= 0x80100070u; r++) {
        const char *t = TVarnoPCSCBase::ResultSCToText(r);
        if (strcmp(t, "Unknown error") != 0) {
            known++;
            EXPECT_EQ(0, strncmp(t, "SCARD_", 6)) << t;
        }
    }
    EXPECT_EQ(37, known);  // 38 texts, one of them for 0
}

TEST(TVarnoPCSCResult, DebugError)
{
    EXPECT_EQ(98318, TVarnoPCSCBase::DebugError("X", 0x80100068u, 4));
    EXPECT_EQ(4, TVarnoPCSCBase::DebugError("X", 0x80100069u, 4));
    EXPECT_EQ(2, TVarnoPCSCBase::DebugError(nullptr, 0, 2));
}
