// Token host against a simulated CCID token: answer-to-reset parser, message exchange and
// its faults, slot commands, slot logic and the polling thread.
#include <gtest/gtest.h>
#include <chrono>
#include <thread>
#include "HexUtil.h"
#include "SimCCIDToken.h"
#include "WaitFor.h"

using HexUtil::FromHex;
using HexUtil::ToHex;

namespace {

SimBytes Mem(const TVarnoMemory &m)
{
    return SimBytes(m.FileData, m.FileData + m.GetLen());
}

std::vector<uint8_t> Types(const std::vector<SimBytes> &msgs)
{
    std::vector<uint8_t> t;
    for (auto &m : msgs)
        t.push_back(m.empty() ? 0 : m[0]);
    return t;
}

struct Fixture {
    TVarnoUSBList list;   // the owner the interrupt handling asks for
    std::shared_ptr<SimCCIDToken> token = std::make_shared<SimCCIDToken>();
    std::unique_ptr<SimCCIDHost> host;
    Fixture()
    {
        host.reset(new SimCCIDHost(token));
        host->IsProcessing = 1;
    }
};

// ---------------------------------------------------------------------------------------
// Answer-to-reset parser

struct AtrCase {
    const char *atr;
    int result;
    int protocol;   // bProtocolNum afterwards
};

TEST(ICCDParseATR, Table)
{
    const AtrCase cases[] = {
        {"3B00", 0, 0},
        {"3B021450", 0, 0},
        {"3B800181", 0, 1},
        {"3B800180", 141, 255},
        {"3B8001", 141, 255},                 // last byte taken again as TCK
        {"3A00", 140, 255},
        {"3B031450", 32, 255},                // three historical characters announced, two present
        {"3B8101", 32, 255},                  // TD1 announced, ATR ends at TD1
        {"3B10", 32, 255},                    // TA1 announced, missing
        {"3B021450FF", 0, 0},                 // byte after the historical characters ignored
        {"3B801000", 0, 0},                   // TD1 names T=0: no TCK
        {"", 36, 0},
    };
    // 33 bytes (what ISO/IEC 7816-3 allows) is one more than taken
    std::string atr33 = "3B0F";
    for (int i = 0; i < 31; i++)
        atr33 += "00";
    std::vector<AtrCase> all(std::begin(cases), std::end(cases));
    all.push_back({atr33.c_str(), 36, 0});
    for (const AtrCase &c : all) {
        SCOPED_TRACE(c.atr);
        Fixture f;
        SimBytes a = FromHex(c.atr);
        if (!a.empty())
            f.host->Card.ATR.Add(a.data(), (uint32_t)a.size());
        EXPECT_EQ(f.host->ICCD_ParseATR(), c.result);
        EXPECT_EQ(f.host->Card.bProtocolNum, (uint32_t)c.protocol);
    }
}

TEST(ICCDParseATR, InverseConventionAndDerivedValues)
{
    struct Case {
        const char *tail;   // after TS/T0/TD1, a T=1 group 3 announced by TD2
        uint8_t ifsc, bwi, cwi;
        uint32_t edc;
    };
    // TD1 0x81 (TD2 follows, T=1); TD2 0x71: TA3, TB3, TC3 follow, T=1.
    const Case cases[] = {
        {"FF4501", 32, 4, 5, 1},
        {"004500", 32, 4, 5, 0},
        {"FE2301", 254, 2, 3, 1},
        {"01F000", 1, 15, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail);
        Fixture f;
        SimBytes a = FromHex(std::string("3F808171") + c.tail);
        a.push_back(ICCD_CalcTCK(a.data() + 1, (uint16_t)(a.size() - 1)));
        f.host->Card.ATR.Add(a.data(), (uint32_t)a.size());
        ASSERT_EQ(f.host->ICCD_ParseATR(), 0);
        EXPECT_EQ(f.host->Card.Convention, 2);
        EXPECT_EQ(f.host->Card.bProtocolNum, 1u);
        EXPECT_EQ(f.host->Card.IFSC, c.ifsc);
        EXPECT_EQ(f.host->Card.BWI, c.bwi);
        EXPECT_EQ(f.host->Card.CWI, c.cwi);
        EXPECT_EQ(f.host->Card.EDC, c.edc);
    }
}

TEST(ICCDParseATR, TA1AndTC2)
{
    // TA1 0x96, TD1 0x40 (TC2 follows, T=0); TC2 0 gives WI 10, TC2 0x20 gives 0x20.
    for (uint8_t tc2 : {0x00, 0x20}) {
        Fixture f;
        SimBytes a = {0x3B, 0x90, 0x96, 0x40, tc2};
        f.host->Card.ATR.Add(a.data(), (uint32_t)a.size());
        ASSERT_EQ(f.host->ICCD_ParseATR(), 0);
        EXPECT_EQ(f.host->Card.FiDi, 0x96);
        EXPECT_EQ(f.host->Card.WI, tc2 ? tc2 : 10);
        EXPECT_EQ(f.host->Card.bProtocolNum, 0u);
    }
}

TEST(ICCDParseATR, FiveGroupsKeepFour)
{
    // Each TD announces a further TD (T=1): TD1..TD5, then TCK.
    SimBytes a = {0x3B, 0x80, 0x81, 0x81, 0x81, 0x81, 0x01};
    a.push_back(ICCD_CalcTCK(a.data() + 1, (uint16_t)(a.size() - 1)));
    Fixture f;
    f.host->Card.ATR.Add(a.data(), (uint32_t)a.size());
    EXPECT_EQ(f.host->ICCD_ParseATR(), 0);
    EXPECT_EQ(ToHex(f.host->Card.TD, 4), "81818181");
    EXPECT_EQ(f.host->Card.TCK, a.back());
}

TEST(ICCDParseATR, HasInterfaceByte)
{
    TVarnoUSBDeviceCardInfo c;
    c.T0 = 0x30;    // TA1, TB1
    c.TD[0] = 0x00; // no TD1 ... groups 2-4 none
    EXPECT_EQ(ICCD_HasInterfaceByte(&c, 0xA1), 1);
    EXPECT_EQ(ICCD_HasInterfaceByte(&c, 0xB1), 1);
    EXPECT_EQ(ICCD_HasInterfaceByte(&c, 0xC1), 0);
    EXPECT_EQ(ICCD_HasInterfaceByte(&c, 0xD1), 0);
    c.TD[1] = 0x10;   // TD2 announces TA3
    EXPECT_EQ(ICCD_HasInterfaceByte(&c, 0xA3), 1);
    EXPECT_EQ(ICCD_HasInterfaceByte(&c, 0xA5), 0);
    EXPECT_EQ(ICCD_HasInterfaceByte(&c, 0xE1), 0);
    EXPECT_EQ(ICCD_HasInterfaceByte(nullptr, 0xA1), 0);
    uint8_t b[] = {0x80, 0x01};
    EXPECT_EQ(ICCD_CalcTCK(b, 2), 0x81);
}

// ---------------------------------------------------------------------------------------
// Message exchange

TEST(ICCDExchange, SlotStatusFollowsICCStatus)
{
    struct Case {
        int present, powered;
        uint8_t isPresent, isActive;
    };
    const Case cases[] = {{1, 1, 1, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        Fixture f;
        if (!c.present)
            f.token->Remove(0);
        if (c.powered) {
            ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
        }
        f.host->Card.ATR.AddString("x");
        ASSERT_EQ(f.host->ICCD_GetSlotStatus(), 0);
        EXPECT_EQ(f.host->Card.IsPresent, c.isPresent);
        EXPECT_EQ(f.host->Card.IsActive, c.isActive);
        // the ATR is kept only while the card is active
        EXPECT_EQ(f.host->Card.ATR.GetLen() > 0, c.isActive == 1);
    }
}

TEST(ICCDExchange, MessageBytes)
{
    Fixture f;
    ASSERT_EQ(f.host->ICCD_GetSlotStatus(), 0);
    ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
    TVarnoMemory cmd, rsp;
    SimBytes apdu = FromHex("80EE000003010203");
    cmd.Add(apdu.data(), (uint32_t)apdu.size());
    ASSERT_EQ(f.host->ICCD_XfrBlock(&cmd, &rsp), 0);
    EXPECT_EQ(ToHex(Mem(rsp)), "0102039000");
    auto r = f.token->Received();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(ToHex(r[0]), "65000000000000000000");
    EXPECT_EQ(ToHex(r[1]), "62000000000001000000");
    EXPECT_EQ(ToHex(r[2]), "6f08000000000200000080ee000003010203");
    EXPECT_EQ(f.host->bSeq, 3);
}

TEST(ICCDExchange, SequenceWrapsAfter256)
{
    Fixture f;
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(f.host->ICCD_GetSlotStatus(), 0);
    EXPECT_EQ(f.host->bSeq, 0);
    ASSERT_EQ(f.host->ICCD_GetSlotStatus(), 0);
    EXPECT_EQ(f.token->Received().back()[CCID_OFF_SEQ], 0);
}

struct FaultCase {
    const char *name;
    SimCCIDToken::Fault fault;
    uint32_t arg;
    int result;
    uint8_t hasError;
};

TEST(ICCDExchange, AnswerFaults)
{
    const FaultCase cases[] = {
        {"wrong seq", SimCCIDToken::FaultWrongSeq, 0, 128, 0},
        {"8 bytes", SimCCIDToken::FaultShortAnswer, 8, 129, 0},
        {"9 bytes", SimCCIDToken::FaultShortAnswer, 9, 130, 0},
        {"wrong type", SimCCIDToken::FaultWrongType, 0, 137, 0},
        {"command failed", SimCCIDToken::FaultCommandFailed, 0, 0, 1},
        {"time extension, then the answer", SimCCIDToken::FaultTimeExtension, 1, 0, 0},
        {"status length lies", SimCCIDToken::FaultHugeLength, 4, 130, 0},   // slot status never completed
        {"huge length", SimCCIDToken::FaultHugeLength, 0x7FFFFFF0u, 36, 0},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.token->SetFault(c.fault, 1, c.arg);
        EXPECT_EQ(f.host->ICCD_GetSlotStatus(), c.result);
        if (c.result == 0) {
            EXPECT_EQ(f.host->Card.HasError, c.hasError);
        }
    }
}

TEST(ICCDExchange, DataBlockFaults)
{
    struct Case {
        const char *name;
        SimCCIDToken::Fault fault;
        uint32_t arg;
        int result;
        const char *data;
    };
    const Case cases[] = {
        {"in pieces of 9", SimCCIDToken::FaultSplitDataBlock, 9, 0, "0102039000"},
        {"in pieces of 11", SimCCIDToken::FaultSplitDataBlock, 11, 0, "0102039000"},
        {"first piece of 8", SimCCIDToken::FaultSplitDataBlock, 8, 129, ""},
        {"trailing bytes cut", SimCCIDToken::FaultTrailingBytes, 6, 0, "0102039000"},
        {"dwLength beyond the reader", SimCCIDToken::FaultHugeLength, 262, 36, ""},
        {"continuation never comes", SimCCIDToken::FaultHugeLength, 100, 30, ""},
        {"empty continuation", SimCCIDToken::FaultEmptyContinuation, 0, 130, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.host->TO_ContinuationMS = 100;
        ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
        f.token->SetFault(c.fault, 1, c.arg);
        TVarnoMemory cmd, rsp;
        SimBytes apdu = FromHex("80EE000003010203");
        cmd.Add(apdu.data(), (uint32_t)apdu.size());
        EXPECT_EQ(f.host->ICCD_XfrBlock(&cmd, &rsp), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ToHex(Mem(rsp)), c.data);
        }
    }
}

TEST(ICCDExchange, SilenceUntilTheTimeLimit)
{
    Fixture f;
    f.host->TO_FirstAnswerMS = 150;
    f.token->SetFault(SimCCIDToken::FaultSilence, 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.host->ICCD_GetSlotStatus(), VNE_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
    // the next exchange is in step again
    EXPECT_EQ(f.host->ICCD_GetSlotStatus(), 0);
}

// Sends an APDU and gives the result; *Resp gets the response APDU in hex.
int Xfr(SimCCIDHost &host, const char *apduHex, std::string *Resp)
{
    TVarnoMemory cmd, rsp;
    SimBytes apdu = FromHex(apduHex);
    cmd.Add(apdu.data(), (uint32_t)apdu.size());
    int r = host.ICCD_XfrBlock(&cmd, &rsp);
    *Resp = ToHex(Mem(rsp));
    return r;
}

TEST(ICCDExchange, TimeExtensionsThenTheAnswer)
{
    // Each time extension is a block of its own on the pipe, with the command's bSeq; the
    // answer follows. The command gets the answer, and the next one is in step.
    for (uint32_t n : {1u, 2u, 300u}) {
        SCOPED_TRACE(n);
        Fixture f;
        ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
        f.token->ClearReceived();
        f.token->SetFault(SimCCIDToken::FaultTimeExtension, 1, n);
        std::string resp;
        EXPECT_EQ(Xfr(*f.host, "80EE000003010203", &resp), 0);
        EXPECT_EQ(resp, "0102039000");
        EXPECT_EQ(f.host->Card.HasError, 0);
        EXPECT_EQ(f.token->Received().size(), 1u);   // one command, not repeated
        EXPECT_EQ(Xfr(*f.host, "80EE0000020A0B", &resp), 0);
        EXPECT_EQ(resp, "0a0b9000");
        EXPECT_EQ(f.host->ICCD_GetSlotStatus(), 0);
    }
}

TEST(ICCDExchange, AnswerAfterTheTimeLimitIsSkippedByTheNextCommand)
{
    // The answer reaches the pipe after the host gave up; the next command finds it first
    // and must take its own answer, not that one.
    Fixture f;
    ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
    f.host->TO_FirstAnswerMS = 200;
    f.token->SetFault(SimCCIDToken::FaultLateAnswer, 1, 1000);
    std::string resp;
    EXPECT_EQ(Xfr(*f.host, "80EE000003010203", &resp), VNE_TIMEOUT);
    f.host->TO_FirstAnswerMS = 20000;
    EXPECT_EQ(Xfr(*f.host, "80EE0000020A0B", &resp), 0);
    EXPECT_EQ(resp, "0a0b9000");
    EXPECT_EQ(Xfr(*f.host, "80EE00000177", &resp), 0);
    EXPECT_EQ(resp, "779000");
    // a number the host has not sent yet is still a fault
    f.token->SetFault(SimCCIDToken::FaultWrongSeq, 1);
    EXPECT_EQ(f.host->ICCD_GetSlotStatus(), VNE_ICCD_BAD_SEQ);
}

TEST(ICCDExchange, AnswerWaitIsBoundedAndTimeExtensionsRestartIt)
{
    // A data block that trickles in (16 bytes every 80 ms, about 1.3 s for 258 bytes of
    // response) never gets a fresh limit per piece: the wait's limit ends it.
    Fixture f;
    ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
    f.host->TO_FirstAnswerMS = 300;
    f.token->SetFault(SimCCIDToken::FaultSlowDataBlock, 1, 80);
    std::string resp;
    EXPECT_EQ(Xfr(*f.host, "0084000000", &resp), VNE_TIMEOUT);
    // what was still due of that block is not taken for the next answer
    f.host->TO_FirstAnswerMS = 20000;
    EXPECT_EQ(Xfr(*f.host, "80EE0000020A0B", &resp), 0);
    EXPECT_EQ(resp, "0a0b9000");
    // an answer later than the limit, with no time extension before it, ends the command
    f.host->TO_FirstAnswerMS = 300;
    f.token->SetFault(SimCCIDToken::FaultLateAnswer, 1, 1000);
    EXPECT_EQ(Xfr(*f.host, "80EE000003010203", &resp), VNE_TIMEOUT);
    f.host->TO_FirstAnswerMS = 20000;
    EXPECT_EQ(Xfr(*f.host, "80EE00000177", &resp), 0);
    EXPECT_EQ(resp, "779000");
    // a card that keeps asking for time, a block every half limit, works four limits long:
    // each block starts the wait again, and the answer is taken
    f.host->TO_FirstAnswerMS = 300;
    f.token->TimeExtensionEveryMS = 150;
    f.token->SetFault(SimCCIDToken::FaultPacedTimeExtension, 1, 7);
    EXPECT_EQ(Xfr(*f.host, "80EE00000155", &resp), 0);
    EXPECT_EQ(resp, "559000");
    EXPECT_EQ(Xfr(*f.host, "80EE00000166", &resp), 0);
    EXPECT_EQ(resp, "669000");
}

TEST(ICCDExchange, ExtendedApduRoundTrip)
{
    Fixture f;
    f.token->MaxMessageLength = 0;   // no maximum stated: an extended APDU is the limit
    f.host.reset(new SimCCIDHost(f.token));
    f.host->IsProcessing = 1;
    ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
    f.token->SetApduHandler([](const SimBytes &) {
        SimBytes r(65536, 0x33);
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    });
    TVarnoMemory cmd, rsp;
    SimBytes apdu = FromHex("00B0000000FFFF");
    cmd.Add(apdu.data(), (uint32_t)apdu.size());
    ASSERT_EQ(f.host->ICCD_XfrBlock(&cmd, &rsp), 0);
    EXPECT_EQ(rsp.GetLen(), 65538u);
}

TEST(ICCDCommands, PowerOnStoresAndParsesTheATR)
{
    Fixture f;
    ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
    EXPECT_EQ(Mem(f.host->Card.ATR), SimCCIDToken::AtrT1());
    EXPECT_EQ(f.host->Card.bProtocolNum, 1u);
    EXPECT_EQ(f.host->Card.IFSC, 0xFE);
    // a card that stays inactive: ATR empty, no parse
    Fixture g;
    g.token->SetFault(SimCCIDToken::FaultNoCard, 1);
    g.host->Card.bProtocolNum = 7;
    EXPECT_EQ(g.host->ICCD_PowerOn(), 0);
    EXPECT_EQ(g.host->Card.ATR.GetLen(), 0u);
    EXPECT_EQ(g.host->Card.bProtocolNum, 0u);   // reset by the power-on, not parsed
    // a bad ATR
    Fixture h;
    h.token->SetATR(FromHex("3A00"));
    EXPECT_EQ(h.host->ICCD_PowerOn(), 140);
    EXPECT_EQ(h.host->Card.bProtocolNum, 255u);
    EXPECT_EQ(h.host->ICCD_SetParameters(), 22);
    EXPECT_EQ(h.token->CountReceived(PC_to_RDR_SetParameters), 0);
}

TEST(ICCDCommands, SetParametersBlocks)
{
    struct Case {
        SimBytes atr;
        uint8_t protocol;
        const char *block;
    };
    const Case cases[] = {
        {SimCCIDToken::AtrT1(), 1, "0010004500fe00"},
        {SimCCIDToken::AtrT0(), 0, "0000000a00"},
        {FromHex("3F00"), 0, "0002000a00"},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.token->SetATR(c.atr);
        ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
        ASSERT_EQ(f.host->ICCD_SetParameters(), 0);
        SimBytes sent = f.token->Received().back();
        EXPECT_EQ(sent[0], PC_to_RDR_SetParameters);
        EXPECT_EQ(sent[CCID_OFF_STATUS], c.protocol);
        std::string block = ToHex(SimBytes(sent.begin() + CCID_LEN_HEADER, sent.end()));
        std::string expected = c.block;
        EXPECT_EQ(block, expected);
        EXPECT_EQ(ToHex(f.host->Card.Parameters, expected.size() / 2), expected);
    }
    Fixture f;
    ASSERT_EQ(f.host->ICCD_PowerOn(), 0);
    f.token->SetFault(SimCCIDToken::FaultParamsLength, 1);
    EXPECT_EQ(f.host->ICCD_SetParameters(), 36);
}

TEST(ICCDCommands, SetProtocolSendsNothing)
{
    Fixture f;
    TVarnoUSBSetProtocolInfo info = {1, 0};
    EXPECT_EQ(f.host->ICCD_SetProtocol(&info), 13);
    info.Protocol = 0;
    EXPECT_EQ(f.host->ICCD_SetProtocol(&info), 13);
    info.Protocol = 2;
    EXPECT_EQ(f.host->ICCD_SetProtocol(&info), 14);
    EXPECT_EQ(f.host->ICCD_SetProtocol(nullptr), 2);
    EXPECT_TRUE(f.token->Received().empty());
}

TEST(ICCDCommands, InvalidArguments)
{
    Fixture f;
    TVarnoMemory m, r;
    EXPECT_EQ(f.host->ICCD_ProcessCommand(nullptr, 0x81, &r), 2);
    m.Add("\x65\0\0\0\0\0", 6);
    EXPECT_EQ(f.host->ICCD_ProcessCommand(&m, 0x81, &r), 2);
    uint8_t h[CCID_LEN_HEADER];
    EXPECT_EQ(f.host->ICCD_ProcessCommand(0x65, h, 6, 0x81, &r), 2);
    EXPECT_EQ(f.host->ICCD_ProcessCommand(0x65, nullptr, 10, 0x81, &r), 2);
    EXPECT_EQ(f.host->ICCD_VerifyAnswerDefault(0x81, nullptr), 2);
    EXPECT_EQ(f.host->ICCD_XfrBlock(nullptr, &r), 2);
    // an awaited type outside 0x80-0x84
    TVarnoMemory a;
    a.Add("\x50\0\0\0\0\0\0\0\0\0", 10);
    EXPECT_EQ(f.host->ICCD_VerifyAnswerDefault(0x50, &a), 138);
    EXPECT_TRUE(f.token->Received().empty());
}

// ---------------------------------------------------------------------------------------
// Slot logic

TEST(ICCDSlotLogic, UpdateSequence)
{
    Fixture f;
    ASSERT_EQ(f.host->ICCD_UpdateAfterSlotChange(0, 0, 0), 0);
    EXPECT_EQ(Types(f.token->Received()),
              (std::vector<uint8_t>{0x65, 0x63, 0x62, 0x61, 0x63}));
    EXPECT_FALSE(f.token->IsPowered());
    EXPECT_EQ(f.host->Card.IsPresent, 1);
    EXPECT_EQ(f.host->Card.IsActive, 0);
    EXPECT_EQ(f.host->Card.bProtocolNum, 1u);   // parsed values kept
    EXPECT_EQ(f.host->IsUpdating, 0);

    f.token->ClearReceived();
    ASSERT_EQ(f.host->ICCD_UpdateAfterSlotChange(0, 1, 2), 0);
    EXPECT_EQ(Types(f.token->Received()), (std::vector<uint8_t>{0x65, 0x63, 0x62, 0x61}));
    EXPECT_EQ(f.host->Card.IsActive, 1);
    EXPECT_TRUE(f.token->IsPowered());
}

TEST(ICCDSlotLogic, EdgeCases)
{
    {   // not in service: only the slot status
        Fixture f;
        f.host->IsProcessing = 0;
        EXPECT_EQ(f.host->ICCD_UpdateAfterSlotChange(0, 0, 0), 0);
        EXPECT_EQ(Types(f.token->Received()), (std::vector<uint8_t>{0x65}));
        EXPECT_EQ(f.host->ICCD_InterruptRead(0), 18);
    }
    {   // no card: only the slot status
        Fixture f;
        f.token->Remove(0);
        EXPECT_EQ(f.host->ICCD_UpdateAfterSlotChange(0, 1, 0), 0);
        EXPECT_EQ(Types(f.token->Received()), (std::vector<uint8_t>{0x65}));
    }
    {   // power-off failing: two cycles, no power-on
        Fixture f;
        f.token->SetFault(SimCCIDToken::FaultPowerOffFails, -1);
        EXPECT_EQ(f.host->ICCD_UpdateAfterSlotChange(0, 0, 0), 129);
        EXPECT_EQ(Types(f.token->Received()), (std::vector<uint8_t>{0x65, 0x63, 0x63}));
    }
    {   // parameters refused four times, then the power-off gives the result
        Fixture f;
        f.token->SetFault(SimCCIDToken::FaultParamsLength, -1);
        EXPECT_EQ(f.host->ICCD_UpdateAfterSlotChange(0, 1, 0), 36);
        EXPECT_EQ(f.token->CountReceived(PC_to_RDR_SetParameters), 4);
        f.token->ClearReceived();
        EXPECT_EQ(f.host->ICCD_UpdateAfterSlotChange(0, 0, 0), 0);
        EXPECT_EQ(f.token->CountReceived(PC_to_RDR_SetParameters), 4);
        EXPECT_EQ(Types(f.token->Received()).back(), 0x63);
    }
}

TEST(ICCDSlotLogic, Notifications)
{
    struct Case {
        const char *name;
        SimBytes msg;
        int cardBefore;     // Card.IsPresent before
        std::vector<uint8_t> sent;
        uint8_t present;
    };
    const Case cases[] = {
        {"inserted and changed", {0x50, 0x03}, 0, {0x63, 0x62, 0x61, 0x63}, 1},
        {"presence differs, bit 1 clear", {0x50, 0x01}, 0, {0x63, 0x62, 0x61, 0x63}, 1},
        {"same presence, bit 1 clear", {0x50, 0x01}, 1, {}, 1},
        {"removed", {0x50, 0x02}, 1, {}, 0},
        {"one byte", {0x50}, 1, {}, 1},
        {"foreign type", {0x51, 0x03}, 1, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.host->USBList = &f.list;   // only tested for presence
        f.host->Card.IsPresent = (uint8_t)c.cardBefore;
        f.host->Card.IsActive = 1;
        f.token->PushInterrupt(c.msg);
        EXPECT_EQ(f.host->ICCD_InterruptRead(0), 0);
        EXPECT_EQ(Types(f.token->Received()), c.sent);
        EXPECT_EQ(f.host->Card.IsPresent, c.present);
        if (c.msg.size() >= 2 && c.msg[0] == 0x50) {
            EXPECT_EQ(f.host->Card.IsActive, 0);
        }
    }
    Fixture f;
    f.host->USBList = nullptr;
    EXPECT_EQ(f.host->ICCD_InterruptRead(0), 2);   // no owning list
}

TEST(ICCDSlotLogic, NotificationDuringAnUpdateStartsNoSecond)
{
    Fixture f;
    f.host->USBList = &f.list;
    f.host->IsUpdating = 1;   // an update of another thread runs
    f.token->PushInterrupt({0x50, 0x03});
    EXPECT_EQ(f.host->ICCD_InterruptRead(0), 0);
    // the slot status is asked, nothing is power-cycled
    EXPECT_EQ(Types(f.token->Received()), (std::vector<uint8_t>{0x65}));
}

TEST(ICCDSlotLogic, NotificationOvertakenByAConnectionKeepsTheCardUp)
{
    // The reader's notification is read by the polling thread, but a client's connection
    // takes the command lock first and powers the card up. The notification handled after
    // it must neither mark the card inactive nor power it off.
    TVarnoUSBList list;
    auto token = std::make_shared<SimCCIDToken>();
    auto host = std::make_unique<SimCCIDHost>(token);
    host->USBList = &list;
    host->ProcessInThread = 0;
    ASSERT_EQ(host->PrepareDeviceToCreate(), 0);
    ASSERT_TRUE(host->thInterruptPolling.Start(TVarnoUSBDeviceHostICCD::local_ThreadInterruptPolling, host.get()));
    {
        TVarnoMutexLocker l(host->CommandLock);
        token->PushInterrupt({0x50, 0x03});
        ASSERT_TRUE(WaitFor([&] { return token->InterruptsQueued() == 0; }));
        ASSERT_EQ(host->ICCD_ConnectCard(1), 0);
        token->ClearReceived();
    }
    // handled once the next read has started
    ASSERT_TRUE(WaitFor([&] { return host->InterruptReads.load() >= 2; }));
    {
        TVarnoMutexLocker l(host->CommandLock);
        EXPECT_EQ(host->Card.IsActive, 1);
        EXPECT_EQ(Types(token->Received()), (std::vector<uint8_t>{0x65}));
    }
    EXPECT_TRUE(token->IsPowered());
    std::string resp;
    EXPECT_EQ(Xfr(*host, "80EE00000177", &resp), 0);
    EXPECT_EQ(resp, "779000");
    // the same notification while the card is held and no update ran: still no power cycle
    token->ClearReceived();
    token->PushInterrupt({0x50, 0x03});
    ASSERT_TRUE(WaitFor([&] { return host->InterruptReads.load() >= 3; }));
    {
        TVarnoMutexLocker l(host->CommandLock);
        EXPECT_EQ(host->Card.IsActive, 1);
        EXPECT_EQ(Types(token->Received()), (std::vector<uint8_t>{0x65}));
    }
    EXPECT_EQ(host->OnDeviceDestroy(), 0);
}

TEST(ICCDSlotLogic, SharedCardIsPoweredOnceAndOffAtTheLastRelease)
{
    Fixture f;
    ASSERT_EQ(f.host->ICCD_ConnectCard(2), 0);
    EXPECT_EQ(f.host->CardHolders, 1u);
    EXPECT_TRUE(f.token->IsPowered());
    f.token->ClearReceived();
    // a second holder shares the card as it is: only the slot status is asked
    ASSERT_EQ(f.host->ICCD_ConnectCard(2), 0);
    EXPECT_EQ(f.host->CardHolders, 2u);
    EXPECT_EQ(Types(f.token->Received()), (std::vector<uint8_t>{0x65}));
    // a connection already counted is not counted again
    ASSERT_EQ(f.host->ICCD_ConnectCard(2, 1), 0);
    EXPECT_EQ(f.host->CardHolders, 2u);
    f.token->ClearReceived();
    ASSERT_EQ(f.host->ICCD_DisconnectCard(), 0);
    EXPECT_TRUE(f.token->Received().empty());
    EXPECT_TRUE(f.token->IsPowered());
    std::string resp;
    EXPECT_EQ(Xfr(*f.host, "80EE00000177", &resp), 0);
    ASSERT_EQ(f.host->ICCD_DisconnectCard(), 0);
    EXPECT_EQ(f.host->CardHolders, 0u);
    EXPECT_FALSE(f.token->IsPowered());
    // a card found down while held is brought up again for the new holder
    ASSERT_EQ(f.host->ICCD_ConnectCard(2), 0);
    ASSERT_EQ(f.host->ICCD_PowerOff(), 0);
    ASSERT_EQ(f.host->ICCD_ConnectCard(2), 0);
    EXPECT_EQ(f.host->CardHolders, 2u);
    EXPECT_TRUE(f.token->IsPowered());
}

TEST(ICCDSlotLogic, RefusedATRLeavesTheCardUnpowered)
{
    SimBytes atr33(33, 0x00), atr255(255, 0x00);
    atr33[0] = atr255[0] = 0x3B;
    const struct {
        const char *name;
        SimBytes atr;
        int result;
    } cases[] = {
        {"empty", {}, 36},
        {"33 bytes", atr33, 36},
        {"255 bytes", atr255, 36},
        {"bad TS", {0x3A, 0x00}, 140},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.token->SetATR(c.atr);
        EXPECT_EQ(f.host->ICCD_ConnectCard(2), c.result);
        EXPECT_FALSE(f.token->IsPowered());
        EXPECT_EQ(f.host->Card.IsActive, 0);
        EXPECT_EQ(f.host->CardHolders, 0u);
    }
}

TEST(ICCDSlotLogic, OnDeviceCreatedWithoutThread)
{
    Fixture f;
    f.host->ProcessInThread = 0;
    EXPECT_EQ(f.host->OnDeviceCreated(), 0);
    EXPECT_FALSE(f.host->thInterruptPolling.IsRunning());
    EXPECT_TRUE(f.token->Received().empty());
}

// A transport whose interrupt read fails at once: the polling loop must end, not spin.
class FailingInterruptHost : public SimCCIDHost {
public:
    using SimCCIDHost::SimCCIDHost;
    VNError USBInterruptRead(TVarnoMemory *, uint32_t) override
    {
        InterruptReads++;
        return VNE_SYSTEM_FAIL;
    }
};

TEST(ICCDPolling, TransportErrorEndsTheLoop)
{
    TVarnoUSBList list;
    auto token = std::make_shared<SimCCIDToken>();
    FailingInterruptHost host(token);
    host.IsProcessing = 1;
    host.USBList = &list;
    ASSERT_EQ(host.OnDeviceCreated(), 0);
    ASSERT_TRUE(WaitFor([&] { return !host.thInterruptPolling.IsRunning(); }));
    EXPECT_EQ(host.InterruptReads.load(), 1);
    EXPECT_EQ(host.OnDeviceDestroy(), 0);
}

TEST(ICCDPolling, RemovalAndReinsertionAreFollowed)
{
    TVarnoUSBList list;
    auto token = std::make_shared<SimCCIDToken>();
    auto host = std::make_unique<SimCCIDHost>(token);
    host->USBList = &list;
    ASSERT_EQ(host->PrepareDeviceToCreate(), 0);
    ASSERT_EQ(host->OnDeviceCreated(), 0);
    EXPECT_TRUE(host->thInterruptPolling.IsRunning());
    EXPECT_EQ(host->Card.IsPresent, 1);
    EXPECT_EQ(host->Card.bProtocolNum, 1u);

    token->Remove();
    ASSERT_TRUE(WaitFor([&] { return host->Card.IsPresent == 0; }));
    token->ClearReceived();
    token->SetATR(SimCCIDToken::AtrT0());
    token->Insert();
    ASSERT_TRUE(WaitFor([&] { return token->CountReceived(PC_to_RDR_SetParameters) == 1 &&
                                     token->CountReceived(PC_to_RDR_IccPowerOff) == 2; }));
    {
        TVarnoMutexLocker l(host->CommandLock);
        EXPECT_EQ(host->Card.IsPresent, 1);
        EXPECT_EQ(host->Card.bProtocolNum, 0u);
    }
    // a client connection keeps the card powered; an APDU round-trips
    ASSERT_EQ(host->ICCD_UpdateAfterSlotChange(0, 1, 1), 0);
    TVarnoMemory cmd, rsp;
    cmd.Add("\x00\xA4\x04\x00\x00", 5);
    ASSERT_EQ(host->ICCD_XfrBlock(&cmd, &rsp), 0);
    EXPECT_EQ(ToHex(Mem(rsp)), "9000");

    EXPECT_EQ(host->OnDeviceDestroy(), 0);
    EXPECT_FALSE(host->thInterruptPolling.IsRunning());
    EXPECT_EQ(host->IsProcessing, 0);
}

}  // namespace
