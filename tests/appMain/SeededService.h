#pragma once
// The fixture of a test of the program against a store of its own: a fresh root
// (VarnoTestEnv), the library started in the test process with the server and the default
// client moved to a port held for the test, and the program to start (svc_). A derived
// fixture adds its own steps after SeededServiceTest::SetUp and before its TearDown.
#include <gtest/gtest.h>

#include "ServiceProcess.h"
#include "TVarnoLibApp.h"
#include "VarnoTestEnv.h"

class SeededServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = new VarnoTestEnv();
        TVarnoAPP_Start(1);
        ASSERT_NE(nullptr, VNCONFIG);
        port_ = reserved_.Port();
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(ServiceProcess::SeedPort(port_));
    }
    void TearDown() override
    {
        TVarnoAPP_Destroy();
        delete env_;
    }

    VarnoTestEnv *env_ = nullptr;
    ServiceProcess::ReservedPort reserved_;
    int port_ = 0;
    ServiceProcess::Service svc_;
};
