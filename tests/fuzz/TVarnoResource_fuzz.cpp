// Reads the input as the deciphered text of a customisation file and adds its entries: any
// text gives one of the three results, a damaged entry leaves the table empty, and every
// entry kept holds a value whose SHA-1 matched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TVarnoJSON.h"
#include "TVarnoMemory.h"
#include "TVarnoResource.h"
#include "TVarnoRotPadroes.h"

namespace {
void Check(bool ok)
{
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x40000)
        return 0;
    VNRP.MemListFileCustomize.Clear();
    TVarnoMemory text;
    text.LoadFromMemory(data, (uint32_t)size);
    TVarnoJSON doc;
    if (!doc.LoadFromMemory(&text))
        return 0;
    VNError r = TVarnoResource::AddCustomizeEntries(&doc);
    Check(r == VNE_OK || r == VNE_HASH_INVALID_LEN || r == VNE_HASH_INVALID_DATA);
    if (r != VNE_OK)
        Check(VNRP.MemListFileCustomize.Count() == 0);
    for (uint32_t i = 0; i < VNRP.MemListFileCustomize.Count(); i++) {
        TVarnoMemory value;
        Check(TVarnoResource::GetCustomized(VNRP.MemListFileCustomize.GetName(i), nullptr, &value) == VNE_OK);
        Check(value.LenFileData > 0);
    }
    VNRP.MemListFileCustomize.Clear();
    return 0;
}
