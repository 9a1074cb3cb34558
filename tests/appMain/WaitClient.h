#pragma once
// A client of the service as the status-change tests see it on the wire: the service started
// with a given CCID_PCSC (A on pcsc-lite, B on A and optionally pcsc-lite), a client session
// with its context and presented reader names, and its status-change requests.
#include "FPCSCRawClient.h"
#include "PcscFixture.h"
#include "ServiceProcess.h"
#include "VarnoTestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TVarnoPCSCMessages.h"

namespace WaitClient {

using Bytes = std::vector<uint8_t>;
using ServiceProcess::Quoted;
using ServiceProcess::ServerJSON;

inline const char *const kGroupFile = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/QuonelCCID/values.reg";
inline const uint32_t kChanged = 0x0002, kUnknown = 0x0004, kEmpty = 0x0010, kPresent = 0x0020;
inline const std::string kDLL = "{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}";

inline std::string RemoteEntry(const std::string &Name, int Port)
{
    return "{\"Name\":\"" + Name + "\",\"HostName\":\"127.0.0.1\",\"PortNumber\":" + std::to_string(Port) +
           ",\"TypeConexao\":1}";
}

// A service in the folder Folder of env with the given CCID_PCSC, on a port held for it.
struct Svc {
    ServiceProcess::ReservedPort Port;
    ServiceProcess::Service Process;

    bool Start(VarnoTestEnv &env, const std::string &Folder, const std::string &PCSC,
               const std::vector<std::string> &Launcher = {})
    {
        if (!env.WriteFile(Folder + "/" + kGroupFile, "\"CCID_PCSC\"=" + Quoted(PCSC) + "\n\"CCID_Server\"=" +
                                                          Quoted(ServerJSON(Port.Port())) + "\n"))
            return false;
        setenv("VARNO_ROOT", env.Path(Folder).c_str(), 1);
        ServiceProcess::StartOptions options;
        options.Launcher = Launcher;
        bool started = Process.Start(Port.Port(), env.Path(Folder + ".out"), 30000, options);
        setenv("VARNO_ROOT", env.Root().c_str(), 1);
        return started;
    }
};

// Starts A, whose CCID_PCSC names pcsc-lite, then B, whose CCID_PCSC names A as a remote
// service, and pcsc-lite too when Local.
inline ::testing::AssertionResult StartAAndB(VarnoTestEnv &env, Svc &a, Svc &b, bool Local)
{
    if (!a.Start(env, "a", "{\"VarnoDLL\":[" + kDLL + "]}"))
        return ::testing::AssertionFailure() << "A did not start:\n" << a.Process.Output();
    const std::string remote = "\"VarnoComunica\":[" + RemoteEntry("A", a.Port.Port()) + "]";
    if (!b.Start(env, "b", "{" + (Local ? "\"VarnoDLL\":[" + kDLL + "]," : std::string()) + remote + "}"))
        return ::testing::AssertionFailure() << "B did not start:\n" << b.Process.Output();
    return ::testing::AssertionSuccess();
}

// A client session: its context and the presented reader names.
struct Session {
    FPCSCRawClient C;
    uint32_t Ctx = 0;
    std::vector<std::string> Names;

    // Connects and establishes the context (answered within TimeoutMs); true when it is.
    bool Establish(int Port, int TimeoutMs = 20000)
    {
        if (!C.Connect((uint16_t)Port))
            return false;
        FPCSCRawClient::Answer a = C.Call(FPCSC_SCardEstablishContext, U32s({2}), TimeoutMs);
        return a.ok && a.InfoErro == 0 && FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), &Ctx) == VNE_OK;
    }
    bool Open(int Port) { return Establish(Port) && List(); }
    bool List()
    {
        FPCSCRawClient::Answer a;
        Bytes req;
        FPCSC_BuildReqListReaders(req, Ctx, 0, nullptr);
        a = C.Call(FPCSC_SCardListReaders, req, 20000);
        const uint8_t *ms = nullptr;
        uint32_t cch = 0;
        if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch) != VNE_OK)
            return false;
        Names = SplitMulti(ms, cch);
        return true;
    }
    // The presented name of the reader of Slot that carries Hops suffixes (1: a local
    // back-end's, 2: through a remote one); empty when there is none.
    std::string Reader(int Slot, int Hops) const { return PresentedReader(Names, PcscFixture::ReaderName(Slot), Hops); }
    // Sends a status-change request over Readers with the given current states.
    bool Send(uint32_t Timeout, const std::vector<std::string> &Readers, const std::vector<uint32_t> &Current)
    {
        std::vector<FPCSC_ReaderState32> st(Readers.size());
        std::vector<const char *> names;
        for (size_t i = 0; i < Readers.size(); i++) {
            st[i] = FPCSC_ReaderState32{};
            st[i].pvUserData = 0x100 + (uint32_t)i;
            st[i].dwCurrentState = Current[i];
            names.push_back(Readers[i].c_str());
        }
        Bytes req;
        FPCSC_BuildReqGetStatusChange(req, Ctx, Timeout, st.data(), names.data(), (uint32_t)st.size());
        return C.Send(FPCSC_SCardGetStatusChange, req);
    }
    // Reads its answer: the error word, and the records when it carries them.
    bool Receive(int TimeoutMs, uint32_t *Err, std::vector<FPCSC_ReaderState32> *States, uint32_t Count)
    {
        FPCSCRawClient::Answer a = C.Read(TimeoutMs);
        if (!a.ok)
            return false;
        *Err = a.InfoErro;
        States->clear();
        return a.InfoErro != 0 || FPCSC_ParseAnsReaderStates(a.Data.data(), a.Data.size(), Count, States) == VNE_OK;
    }
    // The readers' current states, as a client learns them: asked with state 0 (unaware),
    // which the service answers at once.
    std::vector<uint32_t> Learn(const std::vector<std::string> &Readers)
    {
        std::vector<uint32_t> states;
        uint32_t err = 0;
        std::vector<FPCSC_ReaderState32> got;
        if (!Send(0, Readers, std::vector<uint32_t>(Readers.size(), 0)) ||
            !Receive(20000, &err, &got, (uint32_t)Readers.size()) || err != 0)
            return states;
        for (const FPCSC_ReaderState32 &s : got)
            states.push_back(s.dwEventState & ~kChanged);
        return states;
    }
};

inline std::string Show(const std::vector<FPCSC_ReaderState32> &States, uint32_t Err)
{
    std::string out = "word " + std::to_string(Err) + ":";
    char buf[48];
    for (const FPCSC_ReaderState32 &s : States) {
        snprintf(buf, sizeof buf, " [0x%X -> 0x%X]", s.dwCurrentState, s.dwEventState);
        out += buf;
    }
    return out;
}

}  // namespace WaitClient
