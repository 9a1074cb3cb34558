#pragma once
// Helpers for the end-to-end tests that need pcscd, the virtual reader and cards
// (scripts/pcsc-fixture.sh). With VARNO_E2E=1 the fixture is up and a test must fail when it
// cannot reach pcscd or the card; without it, e2e tests skip (VARNO_REQUIRE_E2E). A test
// that stopped or restarted pcscd, or failed with a card still in slot 1, does not fail the
// tests after it: VARNO_REQUIRE_E2E first brings the fixture back to what its start gives.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define VARNO_REQUIRE_E2E()                                                                    \
    do {                                                                                       \
        if (!PcscFixture::E2EEnabled())                                                        \
            GTEST_SKIP() << "needs pcscd and the virtual card (scripts/pcsc-fixture.sh start, " \
                            "VARNO_E2E=1)";                                                    \
        ASSERT_EQ("", PcscFixture::EnsureServing());                                           \
    } while (0)

class VpcdCard;

namespace PcscFixture {

constexpr int kSlot0Port = 35963;
constexpr int kSlot1Port = 35964;

bool E2EEnabled();                 // VARNO_E2E=1
std::string ReaderName(int slot);  // "Virtual PCD 00 00" / "Virtual PCD 00 01"
std::string ScriptPath();          // <source>/scripts/pcsc-fixture.sh

// Runs the fixture script with the arguments; answers its exit code (-1 when it cannot run).
int RunScript(const std::string &args);
// Plugs / unplugs a vicc card in slot 0 or 1 and waits until pcscd reports it.
bool ViccOn(int slot);
bool ViccOff(int slot);
// Restarts the pcscd the fixture started, with its slot-0 card: 0 done, 3 pcscd is not
// the fixture's (the test should skip), other values failed.
int RestartPcscd();
// Makes sure the fixture serves as its start left it: pcscd answers, both readers show, a
// card is in slot 0 and none in slot 1. What a test before left otherwise is restored
// (pcsc-fixture.sh restore). "" when it serves, else what is wrong.
std::string EnsureServing();

// pcsc-lite called directly (loaded at run time, the same way the service loads it): the
// reference a test compares the service's answers with.
class Direct {
public:
    Direct();
    ~Direct();
    Direct(const Direct &) = delete;
    Direct &operator=(const Direct &) = delete;

    bool Loaded() const { return m_lib != nullptr; }
    LONG Establish(SCARDCONTEXT *ctx);
    LONG Release(SCARDCONTEXT ctx);
    LONG ListReaders(SCARDCONTEXT ctx, std::vector<std::string> *names);
    LONG Connect(SCARDCONTEXT ctx, const std::string &reader, SCARDHANDLE *card, DWORD *proto,
                 DWORD share = SCARD_SHARE_SHARED);
    LONG Disconnect(SCARDHANDLE card, DWORD disposition = SCARD_LEAVE_CARD);
    LONG BeginTransaction(SCARDHANDLE card);
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition = SCARD_LEAVE_CARD);
    LONG Transmit(SCARDHANDLE card, DWORD proto, const std::vector<uint8_t> &apdu,
                  std::vector<uint8_t> *resp);
    LONG GetStatusChange(SCARDCONTEXT ctx, DWORD timeoutMs, SCARD_READERSTATE *states,
                         DWORD count);

    // Is a card present in the reader of the slot (false when the reader is missing)?
    bool CardPresent(int slot);
    // Waits until the card of the slot is present / absent.
    bool WaitCard(int slot, bool present, int timeoutMs = 10000);

    // Starts the emulated card on the slot's port and waits until pcscd reports it. vpcd can
    // leave one new card connection unserved after pcscd met a card that went away in the
    // middle of a reset; a card that is not seen within a few seconds is therefore taken out
    // and put in again, as a user would, until the deadline.
    bool InsertCard(VpcdCard &card, int slot, int timeoutMs = 30000);

private:
    void *m_lib = nullptr;
    LONG (*m_establish)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT) = nullptr;
    LONG (*m_release)(SCARDCONTEXT) = nullptr;
    LONG (*m_list)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD) = nullptr;
    LONG (*m_connect)(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD) = nullptr;
    LONG (*m_disconnect)(SCARDHANDLE, DWORD) = nullptr;
    LONG (*m_begin)(SCARDHANDLE) = nullptr;
    LONG (*m_end)(SCARDHANDLE, DWORD) = nullptr;
    LONG (*m_transmit)(SCARDHANDLE, const SCARD_IO_REQUEST *, LPCBYTE, DWORD, SCARD_IO_REQUEST *,
                       LPBYTE, LPDWORD) = nullptr;
    LONG (*m_status)(SCARDCONTEXT, DWORD, SCARD_READERSTATE *, DWORD) = nullptr;
};

}  // namespace PcscFixture
