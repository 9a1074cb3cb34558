// Parses the input as a list of TLV elements. A parse that fails must leave the value
// empty; a parse that succeeds must encode to bytes that parse again to the same tree and
// encode again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TVarnoTLV.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        abort();
}

// Two trees hold the same tags and values, child by child.
bool SameTree(TVarnoTLV &a, TVarnoTLV &b, int depth)
{
    if (a.Count() != b.Count() || depth > VNTLV_MAX_DEPTH + 1)
        return false;
    for (uint32_t i = 0; i < a.Count(); i++) {
        TVarnoTLV *x = a.GetItem(i), *y = b.GetItem(i);
        if (!x || !y || x->TagNumber != y->TagNumber ||
            x->TagValue.LenFileData != y->TagValue.LenFileData ||
            (x->TagValue.LenFileData &&
             memcmp(x->TagValue.FileData, y->TagValue.FileData, x->TagValue.LenFileData) != 0) ||
            !SameTree(*x, *y, depth + 1))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x100000)
        return 0;
    TVarnoMemory input;
    Check(input.LoadFromMemory(data, (uint32_t)size) == 1);
    TVarnoTLV node;
    int r = node.Decode(&input);
    if (!r) {
        Check(node.TagValue.LenFileData == 0);
        return 0;
    }
    Check(size > 0);
    Check(node.TagValue.LenFileData == size);
    Check(memcmp(node.TagValue.FileData, data, size) == 0);
    // every child's value lies inside the input
    for (uint32_t i = 0; i < node.Count(); i++)
        Check(node.GetItem(i)->TagValue.LenFileData <= size);

    Check(node.Encode() == 1);
    TVarnoTLV back;
    Check(back.Decode(&node.TagValue) == 1);
    Check(SameTree(node, back, 0));
    TVarnoMemory first;
    Check(first.AddMemory(&node.TagValue) == 1);
    Check(back.Encode() == 1);
    Check(back.TagValue.LenFileData == first.LenFileData);
    Check(memcmp(back.TagValue.FileData, first.FileData, first.LenFileData) == 0);
    return 0;
}
