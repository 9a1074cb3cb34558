#include "PcscFixture.h"
#include "VpcdCard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/wait.h>
#include <thread>

namespace PcscFixture {

bool E2EEnabled()
{
    const char *v = getenv("VARNO_E2E");
    return v && strcmp(v, "1") == 0;
}

std::string ReaderName(int slot)
{
    char buf[32];
    snprintf(buf, sizeof buf, "Virtual PCD 00 %02d", slot);
    return buf;
}

std::string ScriptPath() { return std::string(VARNO_TEST_SOURCE_DIR) + "/scripts/pcsc-fixture.sh"; }

int RunScript(const std::string &args)
{
    std::string cmd = "'" + ScriptPath() + "' " + args;
    int rc = system(cmd.c_str());
    if (rc == -1 || !WIFEXITED(rc))
        return -1;
    return WEXITSTATUS(rc);
}

bool ViccOn(int slot) { return RunScript("card " + std::to_string(slot) + " on") == 0; }
bool ViccOff(int slot) { return RunScript("card " + std::to_string(slot) + " off") == 0; }
int RestartPcscd() { return RunScript("restart-pcscd"); }

namespace {

// What differs from the state the fixture's start leaves; "" when nothing does.
std::string Deviation(Direct &Pc)
{
    if (!Pc.Loaded())
        return "libpcsclite.so.1 cannot be loaded";
    SCARDCONTEXT ctx = 0;
    if (Pc.Establish(&ctx) != SCARD_S_SUCCESS)
        return "pcscd does not answer";
    std::vector<std::string> names;
    LONG rv = Pc.ListReaders(ctx, &names);
    Pc.Release(ctx);
    for (int slot : {0, 1})
        if (rv != SCARD_S_SUCCESS || std::find(names.begin(), names.end(), ReaderName(slot)) == names.end())
            return "the reader \"" + ReaderName(slot) + "\" does not show";
    if (!Pc.CardPresent(0))
        return "no card in slot 0";
    if (Pc.CardPresent(1))
        return "a card in slot 1";
    return "";
}

}  // namespace

std::string EnsureServing()
{
    Direct pc;
    std::string wrong = Deviation(pc);
    if (wrong.empty())
        return "";
    int rc = RunScript("restore");
    std::string now = Deviation(pc);
    if (rc == 0 && now.empty())
        return "";
    return "the PC/SC fixture did not serve (" + wrong + ") and " + ScriptPath() + " restore answered " +
           std::to_string(rc) + (now.empty() ? "" : " (" + now + ")");
}

template <typename F>
static void Load(void *lib, const char *name, F *fn)
{
    *fn = reinterpret_cast<F>(dlsym(lib, name));
}

Direct::Direct()
{
    m_lib = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!m_lib)
        return;
    Load(m_lib, "SCardEstablishContext", &m_establish);
    Load(m_lib, "SCardReleaseContext", &m_release);
    Load(m_lib, "SCardListReaders", &m_list);
    Load(m_lib, "SCardConnect", &m_connect);
    Load(m_lib, "SCardDisconnect", &m_disconnect);
    Load(m_lib, "SCardBeginTransaction", &m_begin);
    Load(m_lib, "SCardEndTransaction", &m_end);
    Load(m_lib, "SCardTransmit", &m_transmit);
    Load(m_lib, "SCardGetStatusChange", &m_status);
    if (!m_establish || !m_release || !m_list || !m_connect || !m_disconnect || !m_begin || !m_end || !m_transmit ||
        !m_status) {
        dlclose(m_lib);
        m_lib = nullptr;
    }
}

Direct::~Direct()
{
    if (m_lib)
        dlclose(m_lib);
}

LONG Direct::Establish(SCARDCONTEXT *ctx)
{
    return m_lib ? m_establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, ctx) : SCARD_E_NO_SERVICE;
}

LONG Direct::Release(SCARDCONTEXT ctx) { return m_lib ? m_release(ctx) : SCARD_E_NO_SERVICE; }

LONG Direct::ListReaders(SCARDCONTEXT ctx, std::vector<std::string> *names)
{
    names->clear();
    if (!m_lib)
        return SCARD_E_NO_SERVICE;
    char buf[8192];
    DWORD len = sizeof buf;
    LONG rv = m_list(ctx, nullptr, buf, &len);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    for (const char *p = buf; p < buf + len && *p; p += strlen(p) + 1)
        names->push_back(p);
    return rv;
}

LONG Direct::Connect(SCARDCONTEXT ctx, const std::string &reader, SCARDHANDLE *card, DWORD *proto, DWORD share)
{
    if (!m_lib)
        return SCARD_E_NO_SERVICE;
    return m_connect(ctx, reader.c_str(), share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card, proto);
}

LONG Direct::Disconnect(SCARDHANDLE card, DWORD disposition)
{
    return m_lib ? m_disconnect(card, disposition) : SCARD_E_NO_SERVICE;
}

LONG Direct::BeginTransaction(SCARDHANDLE card) { return m_lib ? m_begin(card) : SCARD_E_NO_SERVICE; }

LONG Direct::EndTransaction(SCARDHANDLE card, DWORD disposition)
{
    return m_lib ? m_end(card, disposition) : SCARD_E_NO_SERVICE;
}

LONG Direct::Transmit(SCARDHANDLE card, DWORD proto, const std::vector<uint8_t> &apdu,
                      std::vector<uint8_t> *resp)
{
    if (!m_lib)
        return SCARD_E_NO_SERVICE;
    SCARD_IO_REQUEST pci{proto, sizeof(SCARD_IO_REQUEST)};
    resp->assign(MAX_BUFFER_SIZE_EXTENDED, 0);
    DWORD len = resp->size();
    LONG rv = m_transmit(card, &pci, apdu.data(), apdu.size(), nullptr, resp->data(), &len);
    resp->resize(rv == SCARD_S_SUCCESS ? len : 0);
    return rv;
}

LONG Direct::GetStatusChange(SCARDCONTEXT ctx, DWORD timeoutMs, SCARD_READERSTATE *states,
                             DWORD count)
{
    return m_lib ? m_status(ctx, timeoutMs, states, count) : SCARD_E_NO_SERVICE;
}

bool Direct::CardPresent(int slot)
{
    SCARDCONTEXT ctx = 0;
    if (Establish(&ctx) != SCARD_S_SUCCESS)
        return false;
    std::string name = ReaderName(slot);
    SCARD_READERSTATE rs{};
    rs.szReader = name.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = GetStatusChange(ctx, 0, &rs, 1);
    Release(ctx);
    return rv == SCARD_S_SUCCESS && (rs.dwEventState & SCARD_STATE_PRESENT) != 0;
}

bool Direct::WaitCard(int slot, bool present, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (CardPresent(slot) == present)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool Direct::InsertCard(VpcdCard &card, int slot, int timeoutMs)
{
    const int port = slot == 0 ? VpcdCard::kSlot0Port : VpcdCard::kSlot1Port;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (card.Start(port, (int)left.count()) && WaitCard(slot, true, (int)std::min<long>(5000, left.count())))
            return true;
        card.Stop();
        (void)WaitCard(slot, false, 2000);
    }
}

}  // namespace PcscFixture
