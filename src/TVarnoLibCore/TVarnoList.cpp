// Pointer lists and the tables built on them. The pointer array never has spare slots: it
// is reallocated to the exact count on every add and delete.
#include "TVarnoList.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "TVarnoException.h"

// ---------------------------------------------------------------------------------------
// TVarnoList

TVarnoList::TVarnoList() : Items(nullptr), IsBlock(nullptr), Count(0) {}

TVarnoList::~TVarnoList()
{
    Clear(0);
}

int TVarnoList::Clear(int freeItems)
{
    int result = 1;
    if (freeItems) {
        if (!Items) {
            result = 0;
        } else {
            // only plain blocks handed over with AddBlock; objects belong to their owners
            for (uint32_t i = 0; i < Count; i++)
                if (Items[i] && IsBlock && IsBlock[i])
                    free(Items[i]);
        }
    }
    free(Items);
    free(IsBlock);
    Items = nullptr;
    IsBlock = nullptr;
    Count = 0;
    return result;
}

int TVarnoList::IndexOf(const void *item)
{
    int index = -1;
    if (!item)
        return -1;
    mutex.Lock();
    for (uint32_t i = 0; i < Count; i++) {
        if (Items[i] == item) {
            index = (int)i;
            break;
        }
    }
    mutex.Unlock();
    return index;
}

int TVarnoList::AddInternal(void *const *added, uint32_t addCount, uint8_t isBlock)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoList::Add")
    mutex.Lock();
    if (addCount <= VNLIST_MAX_COUNT - Count) {
        uint32_t n = Count + addCount;
        void **items = static_cast<void **>(malloc(n * sizeof(void *)));
        uint8_t *flags = static_cast<uint8_t *>(malloc(n));
        if (items && flags) {
            if (Count) {
                memcpy(items, Items, Count * sizeof(void *));
                memcpy(flags, IsBlock, Count);
            }
            memcpy(items + Count, added, addCount * sizeof(void *));
            memset(flags + Count, isBlock, addCount);
            free(Items);
            free(IsBlock);
            Items = items;
            IsBlock = flags;
            Count = n;
            result = 1;
        } else {
            free(items);
            free(flags);
        }
    }
    mutex.Unlock();
    VNGUARD_END
    return result;
}

int TVarnoList::Add(void *item)
{
    return AddInternal(&item, 1, 0);
}

int TVarnoList::AddItems(void *const *items, uint32_t count)
{
    if (count == 0)
        return 1;
    if (!items)
        return 0;
    return AddInternal(items, count, 0);
}

int TVarnoList::AddBlock(void *block)
{
    return AddInternal(&block, 1, 1);
}

int TVarnoList::Delete(int index)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoList::Delete")
    mutex.Lock();
    if (index >= 0 && (uint32_t)index < Count) {
        uint32_t i = (uint32_t)index;
        for (; i + 1 < Count; i++) {
            Items[i] = Items[i + 1];
            IsBlock[i] = IsBlock[i + 1];
        }
        Count--;
        if (Count == 0) {
            free(Items);
            free(IsBlock);
            Items = nullptr;
            IsBlock = nullptr;
        } else {
            // shrinking cannot fail in practice; keep the larger arrays if it does
            void **items = static_cast<void **>(realloc(Items, Count * sizeof(void *)));
            if (items)
                Items = items;
            uint8_t *flags = static_cast<uint8_t *>(realloc(IsBlock, Count));
            if (flags)
                IsBlock = flags;
        }
        result = 1;
    }
    mutex.Unlock();
    VNGUARD_END
    return result;
}

int TVarnoList::Delete(void *item)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoList::Delete")
    mutex.Lock();
    int index = IndexOf(item);
    if (index >= 0)
        result = Delete(index);
    mutex.Unlock();
    VNGUARD_END
    return result;
}

void *TVarnoList::GetItem(uint32_t index)
{
    void *item = nullptr;
    mutex.Lock();
    if (index < Count)
        item = Items[index];
    mutex.Unlock();
    return item;
}

// ---------------------------------------------------------------------------------------
// TVarnoMemoryList

TVarnoMemoryList::TVarnoMemoryList() : UpperCase(0) {}

TVarnoMemoryList::~TVarnoMemoryList()
{
    VNGUARD_BEGIN("TVarnoMemoryList::~TVarnoMemoryList")
    Clear();
    VNGUARD_END
}

int TVarnoMemoryList::Add(const TVarnoMemory *source)
{
    if (!source)
        return 0;
    int result = 0;
    VNGUARD_BEGIN("TVarnoMemoryList::Add")
    TVarnoMemory *copy = new (std::nothrow) TVarnoMemory;
    if (copy) {
        if (copy->AddMemory(source)) {
            if (UpperCase)
                copy->ToUpper();
            result = List.Add(copy);
        }
        if (!result)
            delete copy;
    }
    VNGUARD_END
    return result;
}

int TVarnoMemoryList::AddText(const void *bytes, int count)
{
    if (!bytes)
        return 0;
    size_t n = count < 0 ? strlen(static_cast<const char *>(bytes)) : (size_t)count;
    if (n > VNMEMORY_MAX_LEN)
        return 0;
    TVarnoMemory tmp;
    if (!tmp.Add(bytes, (uint32_t)n))
        return 0;
    return Add(&tmp);
}

int TVarnoMemoryList::AddTaken(TVarnoMemory *const *items, uint32_t count)
{
    if (count && !items)
        return 0;
    if (!List.AddItems(reinterpret_cast<void *const *>(items), count))
        return 0;
    if (UpperCase)
        for (uint32_t i = 0; i < count; i++)
            if (items[i])
                items[i]->ToUpper();
    return 1;
}

TVarnoMemory *TVarnoMemoryList::GetItem(uint32_t index)
{
    TVarnoMemory *item = nullptr;
    VNGUARD_BEGIN("TVarnoMemoryList::GetItem")
    item = static_cast<TVarnoMemory *>(List.GetItem(index));
    VNGUARD_END
    return item;
}

int TVarnoMemoryList::DeleteItem(uint32_t index)
{
    int result = 0;
    VNGUARD_BEGIN("TVarnoMemoryList::DeleteItem")
    TVarnoMemory *item = static_cast<TVarnoMemory *>(List.GetItem(index));
    if (item) {
        delete item;
        result = List.Delete((int)index);
    }
    VNGUARD_END
    return result;
}

int TVarnoMemoryList::Resize(uint32_t count)
{
    if (count == 0)
        return Clear();
    while (List.Count > count)
        if (!DeleteItem(List.Count - 1))
            return 0;
    while (List.Count < count)
        if (!AddText("", 0))
            return 0;
    return 1;
}

int TVarnoMemoryList::Clear()
{
    // every buffer, then the array once: a list emptied one item at a time would have its
    // array made again for each item
    List.mutex.Lock();
    for (uint32_t i = 0; i < List.Count; i++)
        delete static_cast<TVarnoMemory *>(List.Items[i]);
    List.Clear(0);
    List.mutex.Unlock();
    return 1;
}

// ---------------------------------------------------------------------------------------
// TVarnoMemoryListInfo

int TVarnoMemoryListInfo::Add(const char *name, const void *value, int count)
{
    if (!name)
        return 0;
    if (!Names.AddText(name, -1))
        return 0;
    int ok = value ? Values.AddText(value, count) : Values.AddText("", 0);
    if (!ok) {
        // keep the two lists in step
        Names.DeleteItem(Names.Count() - 1);
        return 0;
    }
    return 1;
}

TVarnoMemory *TVarnoMemoryListInfo::Find(const char *name, const char **retName)
{
    if (!name)
        return nullptr;
    uint32_t n = Names.Count();
    for (uint32_t i = 0; i < n; i++) {
        TVarnoMemory *item = Names.GetItem(i);
        if (item && strcmp(item->GetTextSafe(), name) == 0) {
            if (retName)
                *retName = item->GetTextSafe();
            return Values.GetItem(i);
        }
    }
    return nullptr;
}

const char *TVarnoMemoryListInfo::GetValue(const char *name)
{
    TVarnoMemory *value = Find(name);
    return value ? value->GetTextSafe() : nullptr;
}

const char *TVarnoMemoryListInfo::GetName(uint32_t index)
{
    TVarnoMemory *item = Names.GetItem(index);
    return item ? item->GetTextSafe() : nullptr;
}

TVarnoMemory *TVarnoMemoryListInfo::GetValueItem(uint32_t index)
{
    return Values.GetItem(index);
}

int TVarnoMemoryListInfo::Clear()
{
    int a = Names.Clear();
    int b = Values.Clear();
    return a && b;
}

// ---------------------------------------------------------------------------------------
// TVarnoListValue

int TVarnoListValue::AddPair(void *key, void *value)
{
    if (!key || !value)
        return 0;
    int result = 0;
    mutex.Lock();
    if (Keys.Add(key)) {
        if (Values.Add(value))
            result = 1;
        else
            Keys.Delete((int)(Keys.Count - 1));
    }
    mutex.Unlock();
    return result;
}

int TVarnoListValue::FindPair(void *key, void **retValue)
{
    int result = 0;
    mutex.Lock();
    int index = Keys.IndexOf(key);
    if (index >= 0) {
        void *value = Values.GetItem((uint32_t)index);
        if (retValue) {
            *retValue = value;
            result = value ? 1 : 0;
        } else {
            result = 1;
        }
    }
    mutex.Unlock();
    return result;
}

int TVarnoListValue::DeletePair(void *key)
{
    int result = 0;
    mutex.Lock();
    int index = Keys.IndexOf(key);
    if (index >= 0) {
        Values.Delete(index);
        result = Keys.Delete(index);
    }
    mutex.Unlock();
    return result;
}
