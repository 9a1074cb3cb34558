// The machine identifier of the routines object: digests of the machine facts, computed
// once for the process and kept in six buffers (MD5, CRC-32, SHA-256; without and with the
// user name).
#include <cstring>
#include <mutex>

#include "TVarnoCrypto.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoRotPadroes.h"

namespace {

// Serialises the filling of the cache (the usage report and an exception report may both
// come first) and the copies out of it. It is never held while a report is sent: the
// report asks for the identifier itself.
std::mutex g_vnidMutex;
// Set while this thread holds g_vnidMutex: a call that comes back on the same thread (an
// exception report made from inside the computation) answers 0 instead of waiting for itself.
thread_local bool t_vnidBusy = false;

const char *PlatformHostName() { return VNRP.myPC_HostName(); }
const char *PlatformUserName() { return VNRP.myPC_UserName(); }
int PlatformDiskInfo(int SeqDisk, TVarnoDiskInfo *Disk) { return VNRP.myPC_GetDiskInfo(SeqDisk, Disk); }
int PlatformCPUInfo(TVarnoCPUInfo *CPU) { return VNRP.myPC_GetCPUInfo(0, CPU); }

const TVarnoMachineFacts kPlatformFacts = {PlatformHostName, PlatformUserName, PlatformDiskInfo,
                                           PlatformCPUInfo};

// Buffer index of an algorithm and variant; -1 for an algorithm without a buffer.
int CacheIndex(int Algoritm, int UseUserLogin)
{
    int base;
    switch (Algoritm) {
    case TCA_MD5:
        base = 0;
        break;
    case TCA_CRC32:
        base = 2;
        break;
    case TCA_SHA:
        base = 4;
        break;
    default:
        return -1;
    }
    return base + (UseUserLogin ? 1 : 0);
}

}  // namespace

void TVarnoRotPadroes::myPC_UniqueVNIDReset()
{
    std::lock_guard<std::mutex> lock(g_vnidMutex);
    myPC_UniqueVNIDValid = 0;
    for (TVarnoMemory &m : myPC_UniqueVNIDCache)
        m.Clear();
}

int TVarnoRotPadroes::myPC_UniqueVNID(int VarnoCryptoAlgoritm, int UseUserLogin, TVarnoMemory *ResultVNID)
{
    static const char *fn = "TVarnoRotPadroes::myPC_UniqueVNID";
    VNTRACE_IN(VNLVL_TRACE_APP, fn);
    int result = 0;
    if (t_vnidBusy) {
        VNLOG(VNLVL_ERROR, fn, "myPC_UniqueVNID chamado de dentro do proprio calculo\n");
        VNTRACE_OUT_R(VNLVL_TRACE_APP, fn, result);
        return result;
    }
    bool finished = false;  // the body ran to its end (no exception)
    VNGUARD_BEGIN(fn)
        // Held inside the guarded body only: an exception leaves the body (and the lock)
        // before the scope's handler sends its report.
        std::lock_guard<std::mutex> lock(g_vnidMutex);
        struct BusyMark {
            BusyMark() { t_vnidBusy = true; }
            ~BusyMark() { t_vnidBusy = false; }
        } busy;
        result = myPC_UniqueVNIDValid;
        if (!myPC_UniqueVNIDValid) {
            const TVarnoMachineFacts *facts = myPC_FactsSource ? myPC_FactsSource : &kPlatformFacts;
            // Input record: five fields of 100 bytes, zero-filled.
            TVarnoDiskInfo disk;
            TVarnoCPUInfo cpu;
            std::memset(&disk, 0, sizeof(disk));
            std::memset(&cpu, 0, sizeof(cpu));
            result = 1;
            if (!facts->GetDiskInfo(0, &disk)) {
                VNLOG(VNLVL_ERROR, fn, "Falha no myPC_GetDiskInfo\n");
                result = 0;
            }
            if (result && !facts->GetCPUInfo(&cpu)) {
                VNLOG(VNLVL_ERROR, fn, "Falha no myPC_GetCPUInfo\n");
                result = 0;
            }
            // Each text holds at most 99 characters.
            disk.Product[99] = disk.Vendor[99] = disk.SerialNumber[99] = 0;
            cpu.Name[99] = cpu.Identifier[99] = 0;
            static const struct {
                int Algoritm;
                int SHA;
            } kDigests[3] = {{TCA_MD5, 0}, {TCA_CRC32, 0}, {TCA_SHA, 32}};
            for (int variant = 0; variant < 2 && result; variant++) {
                TVarnoCrypto crypto;
                crypto.Clear();
                const char *host = facts->HostName();
                const char *texts[7] = {host ? host : "",
                                        nullptr,
                                        disk.Product,
                                        disk.Vendor,
                                        disk.SerialNumber,
                                        cpu.Name,
                                        cpu.Identifier};
                if (variant == 1) {
                    const char *user = facts->UserName();
                    texts[1] = user ? user : "";
                }
                for (const char *t : texts)
                    if (t && *t && !crypto.Add(t, (int)std::strlen(t)))
                        result = 0;
                for (int d = 0; d < 3 && result; d++) {
                    TVarnoMemory &slot = myPC_UniqueVNIDCache[CacheIndex(kDigests[d].Algoritm, variant)];
                    slot.Clear();
                    if (!crypto.Config(kDigests[d].Algoritm, kDigests[d].SHA) || !crypto.Compute(0, nullptr, 0) ||
                        !slot.AddMemory(&crypto.DataResult))
                        result = 0;
                }
            }
            myPC_UniqueVNIDValid = result;
        }
        if (result && ResultVNID) {
            int index = CacheIndex(VarnoCryptoAlgoritm, UseUserLogin);
            if (index < 0) {
                VNLOG(VNLVL_ERROR, fn, "VarnoCryptoAlgoritm=[0x%X] não implemetnado no VNID\n",
                      (unsigned)VarnoCryptoAlgoritm);
                result = 0;
            } else {
                ResultVNID->Clear();
                if (!ResultVNID->AddMemory(&myPC_UniqueVNIDCache[index]))
                    result = 0;
            }
        }
        finished = true;
    VNGUARD_END
    if (!finished)
        result = 0;  // an exception cut the computation short: no identifier
    VNTRACE_OUT_R(VNLVL_TRACE_APP, fn, result);
    return result;
}
