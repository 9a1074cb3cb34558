// Feeds arbitrary bytes to the token host as a reader would: the answer-to-reset parser
// takes them as an ATR, and a host whose reader answers every bulk-in read with the next
// piece of the input runs the slot commands and the interrupt handling over them. No read
// past what arrived, no wait or allocation that the bytes can stretch, the card flags
// always consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TVarnoUSBDeviceHostICCD.h"

namespace {

// A reader that plays back the input: a 2-byte little-endian piece length, then the piece.
class ScriptedHost : public TVarnoUSBDeviceHostICCD {
public:
    const uint8_t *In = nullptr;
    size_t Len = 0, Pos = 0;
    uint8_t LastSeq = 0;
    int EchoSeq = 1;   // patch the answer's bSeq so the fuzzer reaches the answer check

    bool Next(std::vector<uint8_t> &out)
    {
        if (Len - Pos < 2)
            return false;
        size_t n = In[Pos] | (In[Pos + 1] << 8);
        Pos += 2;
        n %= 600;
        if (n > Len - Pos)
            n = Len - Pos;
        out.assign(In + Pos, In + Pos + n);
        Pos += n;
        return true;
    }
    VNError USBWrite(TVarnoMemory *Data) override
    {
        if (Data->GetLen() > CCID_OFF_SEQ)
            LastSeq = Data->FileData[CCID_OFF_SEQ];
        return VNE_OK;
    }
    VNError USBRead(TVarnoMemory *Data, uint32_t) override
    {
        std::vector<uint8_t> b;
        if (!Next(b))
            return VNE_TIMEOUT;
        if (EchoSeq && b.size() > CCID_OFF_SEQ)
            b[CCID_OFF_SEQ] = LastSeq;
        Data->Clear();
        if (!b.empty())
            Data->Add(b.data(), (uint32_t)b.size());
        return VNE_OK;
    }
    VNError USBInterruptRead(TVarnoMemory *Data, uint32_t) override
    {
        std::vector<uint8_t> b;
        if (!Next(b))
            return VNE_DISCONNECTED;
        Data->Clear();
        if (!b.empty())
            Data->Add(b.data(), (uint32_t)b.size());
        return VNE_OK;
    }
};

void CheckCard(const TVarnoUSBDeviceCardInfo &c)
{
    if (c.IsActive && !c.IsPresent)
        std::abort();
    if (c.IsActive && c.ATR.GetLen() > 0x10000 + 2)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> in(data, data + size);

    // The bytes as an ATR.
    {
        TVarnoUSBDeviceHostICCD h;
        if (!in.empty())
            h.Card.ATR.Add(in.data(), (uint32_t)(in.size() > 64 ? 64 : in.size()));
        VNError r = h.ICCD_ParseATR();
        if (r != 0 && r != 32 && r != 36 && r != 140 && r != 141)
            std::abort();
        if (r != 0 && r != 36 && h.Card.bProtocolNum != 255)
            std::abort();
    }

    // The bytes as a reader's answers.
    for (int echo = 0; echo < 2; echo++) {
        ScriptedHost h;
        h.In = in.data();
        h.Len = in.size();
        h.EchoSeq = echo;
        h.IsProcessing = 1;
        h.InfoICCD.dwMaxCCIDMessageLength = in.empty() ? 0 : in[0] * 16u;
        (void)h.ICCD_GetSlotStatus();
        CheckCard(h.Card);
        (void)h.ICCD_PowerOn();
        CheckCard(h.Card);
        if (h.Card.ATR.GetLen() > h.MaxDataBlockLength())
            std::abort();
        (void)h.ICCD_SetParameters();
        TVarnoMemory cmd, rsp;
        cmd.Add("\x00\xA4\x04\x00\x00", 5);
        (void)h.ICCD_XfrBlock(&cmd, &rsp);
        if (rsp.GetLen() > h.MaxDataBlockLength())
            std::abort();
        CheckCard(h.Card);
        (void)h.ICCD_UpdateAfterSlotChange(1, 0, 0);
        CheckCard(h.Card);
        TVarnoUSBList list;
        h.USBList = &list;
        for (int i = 0; i < 4 && h.ICCD_InterruptRead(0) == VNE_OK; i++)
            CheckCard(h.Card);
        h.USBList = nullptr;
        h.IsProcessing = 0;
    }
    return 0;
}
