// The system PC/SC library back-end without pcscd: a missing library or entry point, the
// library's limits checked before any call.
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Every one of the 18 operations, with harmless arguments.
std::vector<std::function<uint32_t(TVarnoPCSC_VarnoDLL &)>> AllOperations()
{
    static char names[64];
    static uint8_t buf[64];
    static uint32_t u32;
    static SCARD_READERSTATE_32BITS rs[1] = {};
    static SCARD_IO_REQUEST_32BITS pci = {2, 8};
    return {
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardEstablishContext(2, nullptr, nullptr, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardReleaseContext(1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardIsValidContext(1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardConnect(1, "x", 2, 3, &u32, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardReconnect(1, 2, 3, 0, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardDisconnect(1, 0); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardBeginTransaction(1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardEndTransaction(1, 0); },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof names;
            uint32_t atrLen = sizeof buf;
            return d.SCardStatus(1, names, &u32, nullptr, nullptr, buf, &atrLen);
        },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardGetStatusChange(1, 0, rs, 1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardControl(1, 0, buf, 1, buf, sizeof buf, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof buf;
            return d.SCardTransmit(1, &pci, buf, 5, nullptr, buf, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof names;
            return d.SCardListReaderGroups(1, names, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof names;
            return d.SCardListReaders(1, nullptr, names, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardFreeMemory(1, buf); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardCancel(1); },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof buf;
            return d.SCardGetAttrib(1, 0x7FFF0003, buf, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardSetAttrib(1, 0x7FFF0003, buf, 1); },
    };
}

}  // namespace

TEST(TVarnoPCSC_VarnoDLL, MissingLibraryAnswers120Everywhere)
{
    TVarnoPCSC_VarnoDLL d("libvarno-no-such-library.so.7");
    auto ops = AllOperations();
    ASSERT_EQ(18u, ops.size());
    for (size_t i = 0; i < ops.size(); i++)
        EXPECT_EQ(120u, ops[i](d)) << "operation " << i;
    EXPECT_EQ(1u, d.HasTriedLoad);
    EXPECT_EQ(0u, d.library.IsLoaded);
    // the failed load is not repeated
    EXPECT_EQ(120u, ops[0](d));
}

TEST(TVarnoPCSC_VarnoDLL, MissingEntryPointsAnswer120)
{
    // a system library that exports none of the PC/SC entry points
    TVarnoPCSC_VarnoDLL d("libc.so.6");
    auto ops = AllOperations();
    for (size_t i = 0; i < ops.size(); i++)
        EXPECT_EQ(120u, ops[i](d)) << "operation " << i;
    EXPECT_EQ(1u, d.library.IsLoaded);
}

TEST(TVarnoPCSC_VarnoDLL, EntryPointsAreThePlainNames)
{
    EXPECT_STREQ("SCardConnect", TVarnoPCSC_VarnoDLL::EntryPointName(TVarnoPCSC_VarnoDLL::EP_Connect));
    EXPECT_STREQ("SCardGetStatusChange",
                 TVarnoPCSC_VarnoDLL::EntryPointName(TVarnoPCSC_VarnoDLL::EP_GetStatusChange));
    EXPECT_STREQ("SCardSetAttrib", TVarnoPCSC_VarnoDLL::EntryPointName(TVarnoPCSC_VarnoDLL::EP_SetAttrib));
    TVarnoPCSC_VarnoDLL d;  // default: the system library, which exports all 18
    EXPECT_STREQ("winscard.dll", d.FileNameDLL.GetTextSafe());
    for (int i = 0; i < TVarnoPCSC_VarnoDLL::EP_Count; i++)
        EXPECT_EQ(1, d.CheckAndLoadFunctionExtern((TVarnoPCSC_VarnoDLL::EntryPoint)i)) << i;
    // another object loads the library for itself and resolves its own entry points
    TVarnoPCSC_VarnoDLL e("libc.so.6");
    EXPECT_EQ(0, e.CheckAndLoadFunctionExtern(TVarnoPCSC_VarnoDLL::EP_Connect));
}

TEST(TVarnoPCSC_VarnoDLL, MoreThanSixteenReaderStatesAreRefused)
{
    TVarnoPCSC_VarnoDLL d;
    SCARD_READERSTATE_32BITS rs[17] = {};
    for (auto &r : rs) {
        r.szReader = "x";
        r.dwEventState = 0x77;
    }
    EXPECT_EQ(0x80100011u, d.SCardGetStatusChange(1, 0, rs, 17));
    EXPECT_EQ(0x77u, rs[16].dwEventState);
}

TEST(TVarnoPCSC_VarnoDLL, MultiplexerLeavesAMissingLibraryClosed)
{
    TVarnoPCSC p;
    ASSERT_EQ(0, p.CreatePCSC("{\"VarnoDLL\":[{\"Name\":\"gone\",\"FileName\":\"libvarno-gone.so.1\"}]}", nullptr));
    uint32_t h = 0;
    ASSERT_EQ(0u, p.SCardEstablishContext(2, nullptr, nullptr, &h));
    EXPECT_EQ(0u, p.GetBackend(0)->OpenCount);
    char *msz = nullptr;
    uint32_t n = VNSC_AUTOALLOCATE;
    EXPECT_EQ(0x8010002Eu, p.SCardListReaders(h, nullptr, reinterpret_cast<char *>(&msz), &n));
}
