#pragma once
// One node of a BER-style tag-length-value tree: its own tag, its value bytes and the
// child nodes it owns. Encode writes the children into the node's value; Decode parses a
// value into children, recursively for constructed elements. Tags have 1 to 4 bytes,
// lengths use the short form or the long form with up to 4 length bytes (3 when encoding).
//
//   TVarnoTLV list;
//   list.AddTag(0x06, data, 4, 0, 1);      // child 06 04 ...
//   list.AddTagUInt32(0x12, htonl(v), 0);   // child 12 04 <v big-endian>
//   list.Encode();                          // list.TagValue holds both elements
//
// No lock: a tree is built and read by one thread.
#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"

// Longest value Encode can announce (three length bytes after 0x83).
#define VNTLV_MAX_ENCODE_LEN 0x00FFFFFFu
// Deepest nesting of constructed elements that Decode follows; deeper data fails the
// parse instead of exhausting the stack.
#define VNTLV_MAX_DEPTH 32

class TVarnoTLV {
public:
    TVarnoList ListTAG;           // TVarnoTLV pointers, owned, in order of addition
    uint8_t TagValueLenBytes;     // length field size: 1 short form, 2..4 long form (with 0x8n)
    uint8_t TagNumberLenBytes;    // tag bytes, 1..4
    uint32_t TagNumber;           // tag bytes as one number, first byte most significant
    TVarnoMemory TagValue;        // value bytes; after Encode, the encoded children
    uint32_t TagValueLen;         // value length given to SetValue
    uint32_t TagClass;            // bits 8-7 of the first tag byte
    uint32_t TagConstructed;      // bit 6 of the first tag byte
    uint32_t Depth;               // nesting level below the tree's root (0 for the root)

    TVarnoTLV();
    ~TVarnoTLV();
    TVarnoTLV(const TVarnoTLV &) = delete;
    TVarnoTLV &operator=(const TVarnoTLV &) = delete;

    // Every operation returns 1 on success, 0 on failure.
    int Clear();
    int AddTag(uint32_t SetTagNumber, const void *SetTagValue, uint32_t SetLenTagValue,
               int reverse, int decode);
    // The value's four bytes as they lie in memory, length 4, decode flag 1.
    int AddTagUInt32(uint32_t SetTagNumber, uint32_t value, int reverse);
    int SetValue(uint32_t SetTagNumber, const void *SetDataValue, uint32_t SetTagValueLen,
                 int reverse, int decode);
    int Decode(TVarnoMemory *DataToParse);
    int Encode();

    uint32_t Count() const { return ListTAG.Count; }
    TVarnoTLV *GetItem(uint32_t index);
};
