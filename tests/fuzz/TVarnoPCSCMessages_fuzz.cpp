// Feeds arbitrary bytes to every FPCSC request and answer parser: no read past the input,
// no allocation beyond what the input can justify, and a parsed request rebuilds to the
// same bytes where the format is canonical.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TVarnoPCSCMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Copy into an exactly-sized heap block so an over-read shows under the sanitizers.
    std::vector<uint8_t> in(data, data + size);
    const uint8_t *d = in.empty() ? nullptr : in.data();
    size_t n = in.size();

    // only crashes, overreads and leaks matter here, not the parsers' answers
    uint32_t v;
    (void)FPCSC_ParseReqU32(d, n, &v);
    FPCSC_ReqConnect c;
    if (FPCSC_ParseReqConnect(d, n, &c) == VNE_OK && c.szReader.size() > n)
        std::abort();
    FPCSC_ReqReconnect r;
    (void)FPCSC_ParseReqReconnect(d, n, &r);
    FPCSC_ReqCardDisposition cd;
    (void)FPCSC_ParseReqCardDisposition(d, n, &cd);
    FPCSC_ReqGetStatusChange g;
    if (FPCSC_ParseReqGetStatusChange(d, n, &g) == VNE_OK) {
        if (g.ReaderStates.size() > FPCSC_MAX_READERSTATES)
            std::abort();
        std::vector<uint8_t> out;
        FPCSC_BuildAnsReaderStates(out, g.ReaderStates.data(), g.cReaders);
        if (out.size() != n - 12 || (!out.empty() && std::memcmp(out.data(), d + 12, out.size()) != 0))
            std::abort();
    }
    FPCSC_ReqTransmit t;
    if (FPCSC_ParseReqTransmit(d, n, &t) == VNE_OK) {
        if ((size_t)(t.pbSendBuffer - d) + t.cbSendLength > n)
            std::abort();
        if (FPCSC_TransmitRecvBufferSize(t.cbRecvLength) > FPCSC_MAX_RECV_LENGTH)
            std::abort();
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < t.cbSendLength; i++)
            sink ^= t.pbSendBuffer[i];
        (void)sink;
    }
    FPCSC_ReqListReaders l;
    (void)FPCSC_ParseReqListReaders(d, n, &l);
    FPCSC_ReqGetAttrib ga;
    (void)FPCSC_ParseReqGetAttrib(d, n, &ga);

    uint32_t h, p;
    (void)FPCSC_ParseAnsConnect(d, n, &h, &p);
    std::vector<FPCSC_ReaderState32> st;
    (void)FPCSC_ParseAnsReaderStates(d, n, n >= 4 ? VNGetLE32(d) : 0, &st);
    FPCSC_IORequest pci;
    const uint8_t *rb;
    uint32_t rl;
    if (FPCSC_ParseAnsTransmit(d, n, &pci, &rb, &rl) == VNE_OK && (size_t)(rb - d) + rl != n)
        std::abort();
    if (FPCSC_ParseAnsLenData(d, n, &rb, &rl) == VNE_OK && (size_t)(rb - d) + rl != n)
        std::abort();
    FPCSC_ReaderReference(d, n);
    return 0;
}
