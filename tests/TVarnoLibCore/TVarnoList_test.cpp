#include "TVarnoList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::string Str(const TVarnoMemory *m)
{
    return (m && m->FileData) ? std::string(m->GetText(), m->LenFileData) : std::string("<null>");
}
}  // namespace

TEST(TVarnoList, AddIndexOfDelete)
{
    TVarnoList l;
    int a, b, c;
    EXPECT_EQ(-1, l.IndexOf(&a));
    EXPECT_EQ(1, l.Add(&a));
    EXPECT_EQ(1, l.Add(&b));
    EXPECT_EQ(1, l.Add(&a));
    EXPECT_EQ(1, l.Add(nullptr));
    EXPECT_EQ(4u, l.Count);
    EXPECT_EQ(0, l.IndexOf(&a));
    EXPECT_EQ(-1, l.IndexOf(nullptr));
    EXPECT_EQ(-1, l.IndexOf(&c));
    // Delete by pointer removes only the first slot
    EXPECT_EQ(1, l.Delete(static_cast<void *>(&a)));
    EXPECT_EQ(3u, l.Count);
    EXPECT_EQ(&b, l.GetItem(0));
    EXPECT_EQ(&a, l.GetItem(1));
    EXPECT_EQ(nullptr, l.GetItem(2));
    EXPECT_EQ(0, l.Delete(static_cast<void *>(&c)));
    // index equal to Count: nothing
    EXPECT_EQ(nullptr, l.GetItem(3));
    EXPECT_EQ(0, l.Delete(3));
    EXPECT_EQ(0, l.Delete(-1));
    EXPECT_EQ(3u, l.Count);
}

TEST(TVarnoList, AddItemsAppendsInOrderOrNothing)
{
    TVarnoList l;
    int a, b, c;
    ASSERT_EQ(1, l.Add(&a));
    void *more[] = {&b, nullptr, &c};
    EXPECT_EQ(1, l.AddItems(more, 3));
    ASSERT_EQ(4u, l.Count);
    EXPECT_EQ(&a, l.GetItem(0));
    EXPECT_EQ(&b, l.GetItem(1));
    EXPECT_EQ(nullptr, l.GetItem(2));
    EXPECT_EQ(&c, l.GetItem(3));
    EXPECT_EQ(1, l.AddItems(nullptr, 0));  // nothing to add
    EXPECT_EQ(0, l.AddItems(nullptr, 2));
    EXPECT_EQ(4u, l.Count);
    // beyond the most items a list holds: refused, the list unchanged
    EXPECT_EQ(0, l.AddItems(more, VNLIST_MAX_COUNT));
    EXPECT_EQ(4u, l.Count);
    EXPECT_EQ(&c, l.GetItem(3));
    // items added at once are plain items: Clear(1) releases none of them
    EXPECT_EQ(1, l.Clear(1));
}

TEST(TVarnoList, DeletingTheLastItemReleasesTheArray)
{
    TVarnoList l;
    int a;
    ASSERT_EQ(1, l.Add(&a));
    EXPECT_EQ(1, l.Delete(0));
    EXPECT_EQ(0u, l.Count);
    EXPECT_EQ(nullptr, l.Items);
    EXPECT_EQ(1, l.Add(&a));
    EXPECT_EQ(&a, l.GetItem(0));
}

TEST(TVarnoList, ClearResults)
{
    TVarnoList l;
    EXPECT_EQ(0, l.Clear(1));
    EXPECT_EQ(1, l.Clear(0));
    int a;
    l.Add(&a);
    EXPECT_EQ(1, l.Clear(0));
    EXPECT_EQ(0u, l.Count);
    EXPECT_EQ(nullptr, l.Items);
}

// Clear with the free flag releases only the plain blocks handed over with AddBlock: an
// object (here one on the stack, and one owned by the test) is left to its owner.
TEST(TVarnoList, ClearWithFreeFlagReleasesOnlyPlainBlocks)
{
    TVarnoList l;
    int onStack = 7;
    TVarnoMemory *object = new TVarnoMemory;
    object->AddString("owned elsewhere");
    ASSERT_EQ(1, l.Add(&onStack));
    ASSERT_EQ(1, l.Add(object));
    ASSERT_EQ(1, l.AddBlock(malloc(16)));
    ASSERT_EQ(1, l.AddBlock(malloc(1)));
    ASSERT_EQ(1, l.AddBlock(nullptr));
    EXPECT_EQ(1, l.Delete(0));  // flags move with the items
    EXPECT_EQ(1, l.Clear(1));   // under ASan: no bad free, no leak
    EXPECT_EQ(0u, l.Count);
    EXPECT_EQ(7, onStack);
    EXPECT_EQ("owned elsewhere", Str(object));
    delete object;
}

TEST(TVarnoMemoryList, AddCopiesAndResize)
{
    TVarnoMemoryList l;
    TVarnoMemory src;
    src.AddString("abc");
    EXPECT_EQ(1, l.Add(&src));
    src.AddString("def");
    EXPECT_EQ("abc", Str(l.GetItem(0)));  // a copy
    EXPECT_EQ(0, l.Add(nullptr));
    EXPECT_EQ(1, l.AddText("xyz", 2));
    EXPECT_EQ(1, l.AddText("text", -1));
    EXPECT_EQ(0, l.AddText(nullptr, 3));
    EXPECT_EQ(3u, l.Count());
    EXPECT_EQ("xy", Str(l.GetItem(1)));
    EXPECT_EQ("text", Str(l.GetItem(2)));
    EXPECT_EQ(nullptr, l.GetItem(3));
    EXPECT_EQ(1, l.DeleteItem(1));
    EXPECT_EQ(0, l.DeleteItem(2));
    EXPECT_EQ("text", Str(l.GetItem(1)));
    EXPECT_EQ(1, l.Clear());
    EXPECT_EQ(0u, l.Count());
    EXPECT_EQ(1, l.Resize(3));
    EXPECT_EQ(3u, l.Count());
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_NE(nullptr, l.GetItem(i));
        EXPECT_NE(nullptr, l.GetItem(i)->FileData);  // an empty text, not null
        EXPECT_EQ(0u, l.GetItem(i)->LenFileData);
    }
    l.GetItem(0)->AddString("first");
    EXPECT_EQ(1, l.Resize(1));
    EXPECT_EQ(1u, l.Count());
    EXPECT_EQ("first", Str(l.GetItem(0)));
}

TEST(TVarnoMemoryList, UpperCaseFlag)
{
    TVarnoMemoryList l;
    l.UpperCase = 1;
    EXPECT_EQ(1, l.AddText("MiXed", -1));
    EXPECT_EQ("MIXED", Str(l.GetItem(0)));
}

TEST(TVarnoMemoryList, AddTakenOwnsTheBuffers)
{
    TVarnoMemoryList l;
    l.UpperCase = 1;
    ASSERT_EQ(1, l.AddText("first", -1));
    TVarnoMemory *taken[2] = {new TVarnoMemory, new TVarnoMemory};
    taken[0]->AddString("two");
    taken[1]->AddString("Three");
    ASSERT_EQ(1, l.AddTaken(taken, 2));
    ASSERT_EQ(3u, l.Count());
    EXPECT_EQ(taken[0], l.GetItem(1));  // the buffer itself, not a copy
    EXPECT_EQ("TWO", Str(l.GetItem(1)));
    EXPECT_EQ("THREE", Str(l.GetItem(2)));
    EXPECT_EQ(1, l.AddTaken(nullptr, 0));
    EXPECT_EQ(0, l.AddTaken(nullptr, 1));
    EXPECT_EQ(3u, l.Count());
    // the list's end frees them (the sanitizers see a leak or a double free)
}

TEST(TVarnoMemoryListInfo, FindIsExactFirstMatch)
{
    TVarnoMemoryListInfo t;
    EXPECT_EQ(1, t.Add("abc", "one", -1));
    EXPECT_EQ(1, t.Add("abc", "two", -1));
    EXPECT_EQ(1, t.Add("bin", "\x01\x00\x02", 3));
    EXPECT_EQ(1, t.Add("empty", nullptr, 5));
    EXPECT_EQ(0, t.Add(nullptr, "x", -1));
    EXPECT_EQ(4u, t.Count());
    EXPECT_EQ(nullptr, t.Find("ABC"));
    EXPECT_EQ(nullptr, t.Find("ab"));
    EXPECT_EQ(nullptr, t.Find(nullptr));
    const char *name = nullptr;
    TVarnoMemory *v = t.Find("abc", &name);
    EXPECT_EQ("one", Str(v));
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ("abc", name);
    EXPECT_EQ(3u, t.Find("bin")->LenFileData);
    EXPECT_STREQ("", t.GetValue("empty"));
    EXPECT_EQ(nullptr, t.GetValue("none"));
    EXPECT_STREQ("bin", t.GetName(2));
    EXPECT_EQ(nullptr, t.GetName(4));
    EXPECT_EQ("two", Str(t.GetValueItem(1)));
    EXPECT_EQ(nullptr, t.GetValueItem(4));
    EXPECT_EQ(1, t.Clear());
    EXPECT_EQ(0u, t.Count());
    EXPECT_EQ(nullptr, t.Find("abc"));
}

TEST(TVarnoListValue, Pairs)
{
    TVarnoListValue t;
    int k1, k2, v1, v2;
    EXPECT_EQ(0, t.AddPair(&k1, nullptr));
    EXPECT_EQ(0u, t.Keys.Count);
    EXPECT_EQ(0u, t.Values.Count);
    EXPECT_EQ(0, t.AddPair(nullptr, &v1));
    EXPECT_EQ(1, t.AddPair(&k1, &v1));
    EXPECT_EQ(1, t.AddPair(&k2, &v2));
    void *value = nullptr;
    EXPECT_EQ(1, t.FindPair(&k2, &value));
    EXPECT_EQ(&v2, value);
    EXPECT_EQ(1, t.FindPair(&k1));
    EXPECT_EQ(0, t.FindPair(&v1));
    EXPECT_EQ(1, t.DeletePair(&k1));
    EXPECT_EQ(0, t.DeletePair(&k1));
    EXPECT_EQ(0, t.FindPair(&k1));
    EXPECT_EQ(1, t.FindPair(&k2, &value));
    EXPECT_EQ(&v2, value);
    EXPECT_EQ(1u, t.Keys.Count);
    EXPECT_EQ(1u, t.Values.Count);
}
