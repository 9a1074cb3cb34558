#pragma once
// A configuration whose chosen keys give chosen texts (Values); every other key is read as
// the store gives it.
#include <map>
#include <string>

#include "TVarnoAppConfig.h"
#include "TVarnoMemory.h"

class TestConfig : public TVarnoAppConfig {
public:
    std::map<std::string, std::string> Values;
    int GetValueMem(const char *Name, TVarnoMemory *Out) override
    {
        auto it = Values.find(Name);
        if (it == Values.end())
            return TVarnoAppConfig::GetValueMem(Name, Out);
        Out->AddString(it->second.c_str());
        return 1;
    }
};
