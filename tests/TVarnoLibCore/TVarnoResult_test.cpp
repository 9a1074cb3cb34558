#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "TVarnoDefs.h"

TEST(TVarnoResult, EveryCodeHasOneNameAndAText)
{
    std::set<int> numbers;
    std::set<std::string> names;
    for (const TVarnoResultInfo &r : VNResultCodes) {
        EXPECT_TRUE(numbers.insert(r.Code).second) << r.Name;
        EXPECT_TRUE(names.insert(r.Name).second) << r.Name;
        EXPECT_EQ(0, std::strncmp(r.Name, "VNE_", 4)) << r.Name;
        ASSERT_NE(nullptr, r.Text);
        EXPECT_NE('\0', r.Text[0]) << r.Name;
        EXPECT_STREQ(r.Text, VNErrorText(r.Code));
    }
    // numbers the system shares between its parts
    for (int code : {0, 2, 4, 6, 9, 10, 24, 25, 32, 36, 66, 0x18004, 0x18015})
        EXPECT_NE(nullptr, VNErrorInfo(code)) << code;
    EXPECT_STREQ("VNE_PCSC_INVALID_VALUE", VNErrorInfo(0x18015)->Name);
    EXPECT_EQ(nullptr, VNErrorInfo(1));
    EXPECT_STREQ("Unknown error", VNErrorText(-1));
}
