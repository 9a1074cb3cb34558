// The Linux USB layer without an emulated bus: a machine without USB is a machine without
// tokens, and the properties cut out of the instance id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include "HexUtil.h"
#include "TVarnoUSBDeviceHostICCD.h"

using HexUtil::ToHex;

namespace {

TEST(USBLinux, MachineWithoutUSBHasNoTokens)
{
    struct stat st;
    if (stat("/dev/bus/usb", &st) == 0)
        GTEST_SKIP() << "this machine has USB";
    TVarnoUSBList list;
    EXPECT_EQ(list.HasChangedDeviceList(), 0);   // the first refresh is due
    EXPECT_EQ(list.UpdateDeviceList(1), 0);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.HasChangedDeviceList(), 32);
    EXPECT_EQ(list.UpdateDeviceList(0), 0);
    EXPECT_EQ(list.HasUSBSubsystem, 0);
}

// A device whose instance id is given, as the system's own tables show them.
class InstanceIdDevice : public TVarnoUSBDevice {
public:
    std::string Id;
    VNError USBGetProperty(uint32_t p, TVarnoMemory *RetData, uint16_t *RetValue = nullptr) override
    {
        if (p == VNUSB_PROP_INSTANCE_ID && RetData) {
            RetData->Clear();
            RetData->AddString(Id.c_str());
            return VNE_OK;
        }
        return TVarnoUSBDevice::USBGetProperty(p, RetData, RetValue);
    }
};

TEST(USBLinux, PropertiesCutFromTheInstanceId)
{
    struct Case {
        const char *id;
        uint32_t prop;
        const char *hex;    // bytes of the answer
        int value;          // through the 16-bit pointer, -1 none
    };
    const Case cases[] = {
        {"USB\\VID_0483&PID_ACD1&MI_00\\6&1B2C3D4E&0&0000", 5, "8304", 0x0483},
        {"USB\\VID_0483&PID_ACD1&MI_00\\6&1B2C3D4E&0&0000", 6, "d1ac", 0xACD1},
        {"USB\\VID_0483&PID_ACD1&MI_00\\6&1B2C3D4E&0&0000", 1, "3626314232433344344526302630303030", -1},
        {"USB\\VID_0483&PID_ACD1\\1234", 1, "5c31323334", -1},   // fewer than 7 left: nothing removed
        {"USB\\VID_058F&PID_9540\\ABCDEFGH12345678", 1, "474831323334353637 38", -1},
        {"USB\\VID", 5, "ffff", -1},   // too short to skip: the next 4 characters are taken as they are
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.prop));
        InstanceIdDevice d;
        d.Id = c.id;
        TVarnoMemory m;
        uint16_t v = 0xFFFF;
        ASSERT_EQ(d.USBGetProperty(c.prop, &m, &v), 0);
        std::string want = c.hex;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        EXPECT_EQ(ToHex(m.FileData, m.GetLen()), want);
        if (c.value >= 0)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_EQ(v, 0xFFFF);
    }
    InstanceIdDevice d;
    d.Id = "USB\\VID_0483&PID_ACD1\\1";
    uint16_t v = 0;
    EXPECT_EQ(d.USBGetProperty(5, nullptr, &v), 0);   // the value alone
    EXPECT_EQ(v, 0x0483);
    TVarnoMemory m;
    EXPECT_EQ(d.USBGetProperty(3, &m), 2);
    EXPECT_EQ(d.USBGetProperty(9, &m), 2);
    EXPECT_EQ(d.USBGetProperty(0, nullptr, nullptr), 2);
}

TEST(USBLinux, OwnInstanceIdAndAbsentStrings)
{
    // no sysfs entry and no open device: absent strings are empty, the instance id is built
    // from the ids
    TVarnoUSBDevice d;
    d.USBVendorID = 0x0483;
    d.USBProductID = 0xACD1;
    d.SysfsName = "no-such-device";
    TVarnoMemory m;
    ASSERT_EQ(d.USBGetProperty(VNUSB_PROP_INSTANCE_ID, &m), 0);
    EXPECT_STREQ(m.GetTextSafe(), "USB\\VID_0483&PID_ACD1&MI_00\\");
    ASSERT_EQ(d.USBGetProperty(VNUSB_PROP_NAME, &m), 0);
    EXPECT_EQ(m.GetLen(), 0u);
    ASSERT_EQ(d.UpdateInfo(), 0);
    EXPECT_EQ(d.MarkToDelete, 0);
    // a plain device is prepared and announced without being served
    EXPECT_EQ(d.PrepareDeviceToCreate(), 0);
    EXPECT_EQ(d.OnDeviceCreated(), 0);
    EXPECT_EQ(d.IsProcessing, 0);
    TVarnoMemory data;
    data.Add("x", 1);
    EXPECT_NE(d.USBWrite(&data), 0);
    EXPECT_NE(d.USBRead(&data, 10), 0);
}

TEST(USBLinux, ClassDescriptorValues)
{
    uint8_t desc[CCID_DESC_LEN] = {0};
    desc[0] = CCID_DESC_LEN;
    desc[1] = CCID_DESC_TYPE;
    desc[CCID_DESC_OFF_MAX_SLOT_INDEX] = 1;
    VNPutLE32(desc + CCID_DESC_OFF_PROTOCOLS, 2);
    VNPutLE32(desc + CCID_DESC_OFF_MAX_MESSAGE_LEN, 0x010F);
    desc[CCID_DESC_OFF_PIN_SUPPORT] = 3;
    TVarnoUSBInfoICCD info;
    ASSERT_EQ(info.LoadFromDescriptor(desc, sizeof desc), 0);
    EXPECT_EQ(info.bMaxSlotIndex, 1);
    EXPECT_EQ(info.dwProtocols, 2u);
    EXPECT_EQ(info.dwMaxCCIDMessageLength, 0x010Fu);
    EXPECT_EQ(info.bPINSupport, 3);
    EXPECT_EQ(info.LoadFromDescriptor(desc, 53), 36);
    EXPECT_EQ(info.LoadFromDescriptor(nullptr, 54), 36);
    // the largest data block follows the reader's maximum message length
    TVarnoUSBDeviceHostICCD h;
    EXPECT_EQ(h.MaxDataBlockLength(), 65538u);
    h.InfoICCD.dwMaxCCIDMessageLength = 271;
    EXPECT_EQ(h.MaxDataBlockLength(), 261u);
    h.InfoICCD.dwMaxCCIDMessageLength = 0x7FFFFFFF;
    EXPECT_EQ(h.MaxDataBlockLength(), 65538u);
}

}  // namespace
