#pragma once
// Mutex-guarded arrays of pointers, lists of owned byte buffers, and the two name/value
// tables built from them.
#include "TVarnoDefs.h"
#include "TVarnoThread.h"
#include "TVarnoMemory.h"

// Largest number of items a list accepts.
#define VNLIST_MAX_COUNT 0x00FFFFFFu

// Array of untyped pointers; it owns nothing, except the plain heap blocks added with
// AddBlock, which Clear(1) releases.
class TVarnoList {
public:
    void **Items;       // exactly Count slots; null when empty
    uint8_t *IsBlock;   // per slot: 1 when the item is a plain heap block (malloc) added by AddBlock
    TVarnoMutex mutex;
    uint32_t Count;

    TVarnoList();
    ~TVarnoList();
    TVarnoList(const TVarnoList &) = delete;
    TVarnoList &operator=(const TVarnoList &) = delete;

    // With freeItems, releases (free) the items added with AddBlock; every other item belongs
    // to its owner. 0 when freeItems is given for a list without an array, else 1.
    int Clear(int freeItems);
    int IndexOf(const void *item);
    int Add(void *item);
    // Appends Count items in one step (one reallocation however many): 1, or 0 with the
    // list unchanged.
    int AddItems(void *const *items, uint32_t count);
    // Adds a block obtained from malloc that Clear(1) may release.
    int AddBlock(void *block);
    int Delete(int index);
    int Delete(void *item);
    void *GetItem(uint32_t index);

private:
    int AddInternal(void *const *added, uint32_t addCount, uint8_t isBlock);
};

// List of owned TVarnoMemory copies.
class TVarnoMemoryList {
public:
    int UpperCase;  // when set, Add stores upper-cased copies
    TVarnoList List;

    TVarnoMemoryList();
    ~TVarnoMemoryList();

    int Add(const TVarnoMemory *source);
    int AddText(const void *bytes, int count);
    // Appends count buffers made with new, which the list owns from then on: 1, or 0 with
    // the list unchanged and the buffers still the caller's.
    int AddTaken(TVarnoMemory *const *items, uint32_t count);
    TVarnoMemory *GetItem(uint32_t index);
    int DeleteItem(uint32_t index);
    int Resize(uint32_t count);
    int Clear();
    uint32_t Count() const { return List.Count; }
};

// Name/value table: two owned buffer lists kept in step; names compared exactly.
class TVarnoMemoryListInfo {
public:
    TVarnoMemoryList Names;
    TVarnoMemoryList Values;

    // count < 0: string length of value; a null value is stored empty.
    int Add(const char *name, const void *value, int count);
    TVarnoMemory *Find(const char *name, const char **retName = nullptr);
    const char *GetValue(const char *name);
    const char *GetName(uint32_t index);
    TVarnoMemory *GetValueItem(uint32_t index);
    uint32_t Count() const { return Values.Count(); }
    int Clear();
};

// Key/value table of pointers, keys compared by identity; owns neither keys nor values.
class TVarnoListValue {
public:
    TVarnoList Keys;
    TVarnoList Values;
    TVarnoMutex mutex;

    int AddPair(void *key, void *value);
    int FindPair(void *key, void **retValue = nullptr);
    int DeletePair(void *key);
};
