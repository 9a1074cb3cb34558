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

// The codes of the USB, token-host, customisation-file and web-service classes: each
// constant keeps its number on the wire and in the logs, and the one table gives its name
// and text. 13, 14 and 32 are the shared names those classes answer with.
TEST(TVarnoResult, SubsystemCodesKeepTheirNumbersNamesAndTexts)
{
    struct Row {
        int Constant;
        int Number;
        const char *Name;
        const char *Text;
    };
    const Row rows[] = {
        {VNE_PCSC_NOT_SUPPORTED, 13, "VNE_PCSC_NOT_SUPPORTED", "request not supported"},
        {VNE_PCSC_PROTOCOL_NOT_SUPPORTED, 14, "VNE_PCSC_PROTOCOL_NOT_SUPPORTED", "protocol not supported"},
        {VNE_ICCD_PROTOCOL_UNKNOWN, 22, "VNE_ICCD_PROTOCOL_UNKNOWN", "Card.bProtocolNum neither 0 nor 1"},
        {VNE_EMPTY, 32, "VNE_EMPTY", "empty or not found"},
        {VNE_WEBINFO_REQUEST, 49, "VNE_WEBINFO_REQUEST", "the HTTP request failed"},
        {VNE_WEBINFO_SERVER_ERROR, 51, "VNE_WEBINFO_SERVER_ERROR", "the service reported \"result\" 0"},
        {VNE_WEBINFO_SERVER_MSG, 57, "VNE_WEBINFO_SERVER_MSG", "the service returned a message"},
        {VNE_WEBINFO_ENCODE, 63, "VNE_WEBINFO_ENCODE", "encoding a document failed"},
        {VNE_WEBINFO_DECODE_VALUE, 64, "VNE_WEBINFO_DECODE_VALUE", "\"result_value\" did not decode"},
        {VNE_RESOURCE_LOAD_FAIL, 65, "VNE_RESOURCE_LOAD_FAIL", "reading, deciphering or parsing the file failed"},
        {VNE_HASH_INVALID_LEN, 73, "VNE_HASH_INVALID_LEN", "an entry's \"Sha1\" is not 20 bytes"},
        {VNE_HASH_INVALID_DATA, 74, "VNE_HASH_INVALID_DATA", "an entry's value does not match its \"Sha1\""},
        {VNE_FILE_NOT_FOUND, 82, "VNE_FILE_NOT_FOUND", "the file does not exist"},
        {VNE_RESOURCE_CIPHER_FAIL, 87, "VNE_RESOURCE_CIPHER_FAIL",
         "the cipher could not be set (or the key setting is bad)"},
        {VNE_USB_DEVICE_NOT_CREATED, 116, "VNE_USB_DEVICE_NOT_CREATED",
         "the device object was not created (allocation failed)"},
        {VNE_ICCD_BAD_SEQ, 128, "VNE_ICCD_BAD_SEQ", "sequence number of the answer differs"},
        {VNE_ICCD_SHORT_ANSWER, 129, "VNE_ICCD_SHORT_ANSWER", "answer shorter than 9 bytes"},
        {VNE_ICCD_ANSWER_INCOMPLETE, 130, "VNE_ICCD_ANSWER_INCOMPLETE",
         "answer shorter than 10 + dwLength after continuations"},
        {VNE_USB_NOT_FOUND, 134, "VNE_USB_NOT_FOUND", "no device with that reader name; enumeration failed"},
        {VNE_USB_PROPERTY_FAIL, 136, "VNE_USB_PROPERTY_FAIL", "property or descriptor not readable"},
        {VNE_ICCD_UNEXPECTED_TYPE, 137, "VNE_ICCD_UNEXPECTED_TYPE", "answer of another type than awaited"},
        {VNE_ICCD_TYPE_NOT_IMPLEMENTED, 138, "VNE_ICCD_TYPE_NOT_IMPLEMENTED", "awaited type not in 0x80-0x84"},
        {VNE_USB_ICCD_ERR_BAD_ATR_TS, 140, "VNE_USB_ICCD_ERR_BAD_ATR_TS", "TS neither 0x3B nor 0x3F"},
        {VNE_USB_ICCD_ERR_BAD_ATR_TCK, 141, "VNE_USB_ICCD_ERR_BAD_ATR_TCK", "TCK does not match"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(row.Number, row.Constant) << row.Name;
        const TVarnoResultInfo *info = VNErrorInfo(row.Number);
        ASSERT_NE(nullptr, info) << row.Name;
        EXPECT_STREQ(row.Name, info->Name);
        EXPECT_STREQ(row.Text, info->Text) << row.Name;
    }
}
