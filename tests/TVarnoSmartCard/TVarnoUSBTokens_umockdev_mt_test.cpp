// USB tokens that libusb really sees (emulated by umockdev), served by the USB-list server
// and the token back-end to several sessions at once while tokens go, come and the program
// stops. Each session's transfers and the tokens' polling threads share one libusb context,
// so a transfer is often completed by another thread's event handling: these are the
// scenarios where that meets a token going away or the stop. A wait or a command on a
// token that goes ends at once, whatever its device does with the transfer in flight, and
// the other tokens keep working. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TVarnoCCIDServer_VarnoUSBList.h"
#include "TVarnoPCSC_VarnoUSBDeviceHost.h"
#include "MemoryLog.h"
#include "UmockdevCCID.h"
#include "TVarnoUSB.h"
#include "WaitFor.h"

namespace {

typedef std::chrono::steady_clock Clock;
typedef std::vector<uint8_t> Bytes;

long MsSince(Clock::time_point T0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - T0).count();
}

// One client session: its own back-end on the list, its context and its card.
struct Session {
    TVarnoPCSC_VarnoUSBDeviceHost backend;
    uint32_t ctx = 0;
    uint32_t hCard = 0;

    explicit Session(TVarnoCCIDServer_VarnoUSBList &List)
    {
        backend.CCID_USBList = &List;
        EXPECT_EQ(0u, backend.SCardEstablishContext(2, nullptr, nullptr, &ctx));
    }
    uint32_t Connect(const std::string &Reader)
    {
        uint32_t proto = 0;
        return backend.SCardConnect(ctx, Reader.c_str(), 2, 3, &hCard, &proto);
    }
    // 80 EE: the token echoes the data and appends 90 00. The result.
    uint32_t Echo()
    {
        SCARD_IO_REQUEST_32BITS pci{2, 8}, rpci{0, 0};
        const uint8_t apdu[] = {0x80, 0xEE, 0x00, 0x00, 0x03, 0x0A, 0x0B, 0x0C};
        uint8_t buf[64];
        uint32_t len = sizeof buf;
        uint32_t r = backend.SCardTransmit(hCard, &pci, apdu, sizeof apdu, &rpci, buf, &len);
        if (r == 0) {
            EXPECT_EQ(Bytes({0x0A, 0x0B, 0x0C, 0x90, 0x00}), Bytes(buf, buf + len));
        }
        return r;
    }
    // A status-change wait on Reader, from the state it has now: the result; *State the
    // event state answered.
    uint32_t WaitChange(const std::string &Reader, uint32_t Timeout, uint32_t *State)
    {
        SCARD_READERSTATE_32BITS rs{};
        rs.szReader = Reader.c_str();
        uint32_t r = backend.SCardGetStatusChange(ctx, 0, &rs, 1);
        if (r != 0 && r != VNSC_E_TIMEOUT)
            return r;
        rs.dwCurrentState = rs.dwEventState & ~VNSC_STATE_CHANGED;
        r = backend.SCardGetStatusChange(ctx, Timeout, &rs, 1);
        *State = rs.dwEventState;
        return r;
    }
};

class UmockdevTokens : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UmockdevCCID::InMockEnvironment()) << "run it under scripts/umockdev-test.sh";
        // the service's period: a token that goes is seen within it
        ASSERT_EQ(VNE_OK, list.Start(500));
    }
    // The reader name of the listed token with that serial number, or "".
    std::string ReaderOf(const std::string &Serial)
    {
        TVarnoMutexLocker l(list.ListLock);
        for (uint32_t i = 0; i < list.DeviceList.Count; i++) {
            auto *d = static_cast<TVarnoUSBDeviceBase *>(list.DeviceList.GetItem(i));
            if (d && d->IsPublished && Serial == d->USBSerialNumber.GetTextSafe())
                return d->USBNameExport.GetTextSafe();
        }
        return "";
    }
    // Plugs a new token at that address and waits until it is listed: its reader name.
    std::string PlugListed(std::shared_ptr<SimCCIDToken> *Token, int Address, const std::string &Serial)
    {
        *Token = bed.PlugNew(1, Address, Serial);
        if (!*Token)
            return "";
        std::string name;
        WaitFor([&] {
            (void)list.RequestUpdateDevice(50);
            name = ReaderOf(Serial);
            return !name.empty();
        }, 20000);
        return name;
    }

    MemoryLog errors{0x8};                // the error lines, shown when a step fails; outlives the list
    UmockdevCCID bed;                     // outlives the list, which still uses its tokens
    TVarnoCCIDServer_VarnoUSBList list;
};

// A Transmit waiting on a token that does not answer, and a status-change wait on the same
// token in another session; the token is unplugged. Both end within 2 s of the unplug (the
// Transmit with SCARD_E_READER_UNAVAILABLE), also when the device never gives back the
// transfers it had in flight, and a session on another token keeps working meanwhile.
TEST_F(UmockdevTokens, CommandAndWaitOnATokenThatGoesEndAtOnce)
{
    const struct {
        const char *what;
        bool keepsTransfers;
    } cases[] = {
        {"the device ends its transfers", false},
        {"the device never gives its transfers back", true},
    };
    std::shared_ptr<SimCCIDToken> other;
    std::string otherReader = PlugListed(&other, 20, "0B0B");
    ASSERT_NE("", otherReader);
    Session bystander(list);
    ASSERT_EQ(0u, bystander.Connect(otherReader));
    int address = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<SimCCIDToken> token;
        std::string reader = PlugListed(&token, address, "0A0" + std::to_string(address));
        ASSERT_NE("", reader);
        Session commander(list), waiter(list);
        ASSERT_EQ(0u, commander.Connect(reader));
        ASSERT_EQ(0u, commander.Echo());

        token->SetFault(SimCCIDToken::FaultSilence, -1);
        int xfrs = token->CountReceived(PC_to_RDR_XfrBlock);
        auto command = std::async(std::launch::async, [&] { return commander.Echo(); });
        uint32_t waitState = 0;
        auto wait = std::async(std::launch::async, [&] { return waiter.WaitChange(reader, 60000, &waitState); });
        ASSERT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_XfrBlock) > xfrs; }, 10000));
        // the wait has begun: it holds its back-end
        ASSERT_TRUE(WaitFor([&] {
            return waiter.backend.mutex.TryLock(0) ? (waiter.backend.mutex.Unlock(), false) : true;
        }));

        auto unplugged = Clock::now();
        bed.Unplug(1, address, c.keepsTransfers);
        EXPECT_EQ(0u, bystander.Echo());
        ASSERT_EQ(std::future_status::ready, command.wait_for(std::chrono::seconds(30)));
        long commandMs = MsSince(unplugged);
        EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, command.get());
        // at once, not after the token's answer limit (VNUSB_TO_FIRST_ANSWER_MS); with room
        EXPECT_LT(commandMs, VNUSB_TO_FIRST_ANSWER_MS / 4) << "the Transmit was answered " << commandMs
                                                          << " ms after the unplug";
        ASSERT_EQ(std::future_status::ready, wait.wait_for(std::chrono::seconds(30)));
        long waitMs = MsSince(unplugged);
        EXPECT_EQ(0u, wait.get());
        EXPECT_EQ(VNSC_STATE_UNKNOWN | VNSC_STATE_CHANGED, waitState & (VNSC_STATE_UNKNOWN | VNSC_STATE_CHANGED));
        EXPECT_LT(waitMs, VNUSB_TO_FIRST_ANSWER_MS / 4) << "the wait ended " << waitMs << " ms after the unplug";

        // the reader is gone for good; the other token still answers
        Session late(list);
        EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, late.Connect(reader));
        EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, commander.Echo());
        EXPECT_EQ(0u, bystander.Echo());
        address++;
    }
}

// The stop while sessions wait on tokens: a status-change wait on one token and a Transmit
// on another that does not answer both end at once, and the list then goes.
TEST_F(UmockdevTokens, StopEndsWaitsAndCommands)
{
    std::shared_ptr<SimCCIDToken> quiet, silent;
    std::string quietReader = PlugListed(&quiet, 2, "0C01");
    std::string silentReader = PlugListed(&silent, 3, "0C02");
    ASSERT_NE("", quietReader);
    ASSERT_NE("", silentReader);
    Session waiter(list), commander(list);
    ASSERT_EQ(0u, commander.Connect(silentReader));
    silent->SetFault(SimCCIDToken::FaultSilence, -1);
    int xfrs = silent->CountReceived(PC_to_RDR_XfrBlock);
    uint32_t waitState = 0;
    auto wait = std::async(std::launch::async, [&] { return waiter.WaitChange(quietReader, 60000, &waitState); });
    auto command = std::async(std::launch::async, [&] { return commander.Echo(); });
    ASSERT_TRUE(WaitFor([&] { return silent->CountReceived(PC_to_RDR_XfrBlock) > xfrs; }, 10000));
    ASSERT_TRUE(WaitFor([&] { return waiter.backend.mutex.TryLock(0) ? (waiter.backend.mutex.Unlock(), false) : true; }));

    auto stopped = Clock::now();
    list.StopTransfers();   // what the CCID server does first at the stop
    ASSERT_EQ(std::future_status::ready, wait.wait_for(std::chrono::seconds(30)));
    ASSERT_EQ(std::future_status::ready, command.wait_for(std::chrono::seconds(30)));
    EXPECT_LT(MsSince(stopped), 4000);  // at once: well under the silent token's write (5 s) and answer (20 s) limits
    EXPECT_EQ(VNSC_E_CANCELLED, wait.get());
    EXPECT_NE(0u, command.get());
    EXPECT_EQ(VNE_OK, list.Stop());
}

// Tokens plugged and unplugged in quick succession, half of them leaving with a transfer
// in flight that they never give back, while sessions transmit to a token that stays and
// wait on the tokens that come and go: the token that stays answers every time, and every
// wait ends.
TEST_F(UmockdevTokens, PlugStormBesideABusyToken)
{
    std::shared_ptr<SimCCIDToken> steady;
    std::string steadyReader = PlugListed(&steady, 2, "0D00");
    ASSERT_NE("", steadyReader);
    std::atomic<bool> storming{true};
    std::atomic<int> echoes{0}, failures{0};
    std::vector<std::thread> busy;
    for (int k = 0; k < 2; k++) {
        busy.emplace_back([&] {
            Session s(list);
            if (s.Connect(steadyReader) != 0) {
                failures++;
                return;
            }
            while (storming.load()) {
                if (s.Echo() == 0)
                    echoes++;
                else
                    failures++;
            }
        });
    }
    const int kRounds = 6, kTokens = 3;
    for (int round = 0; round < kRounds; round++) {
        std::vector<std::shared_ptr<SimCCIDToken>> tokens(kTokens);
        std::vector<std::string> readers(kTokens);
        for (int i = 0; i < kTokens; i++) {
            int address = 10 + round * kTokens + i;
            readers[i] = PlugListed(&tokens[i], address, "0E" + std::to_string(address));
            ASSERT_NE("", readers[i]);
        }
        // a session waits on each, and one of them has a command in flight
        // (the states outlive the waits writing them, also when an assertion ends the round)
        std::vector<uint32_t> states(kTokens);
        std::vector<std::unique_ptr<Session>> sessions;
        std::vector<std::future<uint32_t>> waits;
        for (int i = 0; i < kTokens; i++) {
            sessions.emplace_back(new Session(list));
            Session *s = sessions.back().get();
            const std::string r = readers[i];
            uint32_t *state = &states[i];
            // (bounded, so that a failure below cannot leave the test waiting on it)
            waits.push_back(std::async(std::launch::async, [s, r, state] { return s->WaitChange(r, 60000, state); }));
        }
        Session commander(list);
        uint32_t connected = commander.Connect(readers[0]);
        ASSERT_EQ(0u, connected) << errors.Text();
        tokens[0]->SetFault(SimCCIDToken::FaultSilence, -1);
        int xfrs = tokens[0]->CountReceived(PC_to_RDR_XfrBlock);
        auto command = std::async(std::launch::async, [&] { return commander.Echo(); });
        ASSERT_TRUE(WaitFor([&] { return tokens[0]->CountReceived(PC_to_RDR_XfrBlock) > xfrs; }, 10000));
        for (int i = 0; i < kTokens; i++)
            bed.Unplug(1, 10 + round * kTokens + i, (round + i) % 2 == 0);
        ASSERT_EQ(std::future_status::ready, command.wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(VNSC_E_READER_UNAVAILABLE, command.get());
        for (auto &w : waits) {
            ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(30)));
            EXPECT_EQ(0u, w.get());
        }
    }
    storming = false;
    for (auto &t : busy)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(echoes.load(), 0);
}

}  // namespace
