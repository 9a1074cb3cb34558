#pragma once
// What the waits benchmarks share: the CPU a process has used (from /proc/PID/stat), pcscd's
// process, a client's first calls on the service, and the settings of a service that lends
// USB tokens.
#include <dirent.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FPCSCRawClient.h"
#include "TVarnoAppConfig.h"
#include "TVarnoPCSCMessages.h"

namespace Bench {

using Clock = std::chrono::steady_clock;

// User and system CPU seconds a process has used so far; -1 when they cannot be read.
inline double CpuSeconds(pid_t Pid)
{
    std::ifstream f("/proc/" + std::to_string(Pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return -1;
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// The threads of a process now (its /proc/PID/task entries); -1 when they cannot be read.
inline int Threads(pid_t Pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(Pid) + "/task").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// The CPU each of Pids uses over the next Seconds, in cores.
inline std::vector<double> Cores(const std::vector<pid_t> &Pids, int Seconds)
{
    std::vector<double> used;
    for (pid_t p : Pids)
        used.push_back(CpuSeconds(p));
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (size_t i = 0; i < Pids.size(); i++)
        used[i] = (CpuSeconds(Pids[i]) - used[i]) / wall;
    return used;
}

inline double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The process named pcscd; -1 when there is none.
inline pid_t FindPcscd()
{
    DIR *d = opendir("/proc");
    pid_t found = -1;
    for (dirent *e; d && (e = readdir(d)) != nullptr;) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/comm");
        std::string comm;
        if (std::getline(f, comm) && comm == "pcscd")
            found = pid;
    }
    if (d)
        closedir(d);
    return found;
}

// Establishes a context on the service C is connected to (answered within 30 s); false
// when none came.
inline bool EstablishContext(FPCSCRawClient &C, uint32_t *Ctx)
{
    FPCSCRawClient::Answer a = C.Call(FPCSC_SCardEstablishContext, U32s({2}), 30000);
    return a.ok && a.InfoErro == 0 && FPCSC_ParseAnsU32(a.Data.data(), a.Data.size(), Ctx) == VNE_OK;
}

// The names of the readers the service lists to context Ctx (answered within TimeoutMs);
// false, and *Names untouched, when no list came.
inline bool ListReaders(FPCSCRawClient &C, uint32_t Ctx, std::vector<std::string> *Names, int TimeoutMs = 10000)
{
    std::vector<uint8_t> req;
    FPCSC_BuildReqListReaders(req, Ctx, 0, nullptr);
    FPCSCRawClient::Answer a = C.Call(FPCSC_SCardListReaders, req, TimeoutMs);
    const uint8_t *ms = nullptr;
    uint32_t cch = 0;
    if (!a.ok || a.InfoErro != 0 || FPCSC_ParseAnsLenData(a.Data.data(), a.Data.size(), &ms, &cch) != VNE_OK)
        return false;
    *Names = SplitMulti(ms, cch);
    return true;
}

// Has something come from the service already (a wait answered before any change)?
inline bool Answered(FPCSCRawClient &C)
{
    pollfd p{C.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Saves the settings of a service on Port whose server also lends the USB tokens
// (TypeConexao 3), with PCSC as its CCID_PCSC; false when they cannot be written.
inline bool SaveTokenServiceSettings(int Port, const char *PCSC)
{
    char server[512];
    std::snprintf(server, sizeof server,
                  "{\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}],"
                  "\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\","
                  "\"PortNumber\":%d,\"TypeConexao\":3}]}",
                  Port);
    return VNCONFIG && VNCONFIG->SetValue("CCID_Server", server) && VNCONFIG->SetValue("CCID_PCSC", PCSC) &&
           VNCONFIG->Save(0);
}

}  // namespace Bench
