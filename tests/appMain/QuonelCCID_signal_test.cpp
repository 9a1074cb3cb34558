// The service program started with its stop signals blocked, as a parent (a shell, a
// supervisor) with them blocked leaves it: it lets them through and stops on each with exit 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ServiceProcess.h"
#include "TVarnoAppConfig.h"
#include "TVarnoLibApp.h"
#include "VarnoTestEnv.h"

namespace {

// The blocked-signal mask of process Pid's main thread (SigBlk of /proc/PID/status).
unsigned long long BlockedMask(pid_t Pid)
{
    std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 7, "SigBlk:") == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 16);
    return ~0ull;
}

TEST(QuonelCCIDSignals, InheritedBlockedStopSignalsStillStopTheService)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(std::string("stopped with ") + strsignal(sig));
        VarnoTestEnv env;
        TVarnoAPP_Start(1);
        ASSERT_NE(nullptr, VNCONFIG);
        ServiceProcess::ReservedPort reserved;
        ASSERT_GT(reserved.Port(), 0);
        ASSERT_TRUE(ServiceProcess::SeedPort(reserved.Port()));
        TVarnoAPP_Destroy();

        ServiceProcess::StartOptions options;
        options.BlockedSignals = {SIGTERM, SIGINT, SIGHUP};
        ServiceProcess::Service svc;
        ASSERT_TRUE(svc.Start(reserved.Port(), env.Path("service.out"), 20000, options)) << svc.Output();
        unsigned long long blocked = BlockedMask(svc.Pid());
        EXPECT_EQ(0ull, blocked & (1ull << (SIGTERM - 1))) << std::hex << blocked;
        EXPECT_EQ(0ull, blocked & (1ull << (SIGINT - 1))) << std::hex << blocked;

        int status = 0;
        long ms = 0;
        ASSERT_TRUE(svc.Stop(sig, 20000, &status, &ms)) << "the signal was not taken\n" << svc.Output();
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << svc.Output();
        EXPECT_EQ(0, WEXITSTATUS(status)) << svc.Output();
        EXPECT_NE(std::string::npos, svc.Output().find("QuonelCCID: stopped\n")) << svc.Output();
    }
}

}  // namespace
