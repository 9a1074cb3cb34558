#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <string>

#include "TVarnoDLL.h"
#include "TVarnoDebug.h"
#include "TVarnoMemory.h"
#include "VarnoTestEnv.h"

namespace {

// Captures the log lines written while it lives.
struct LogCapture {
    TVarnoDebug dbg;
    TVarnoMemory mem;
    TVarnoDebug *saved;
    LogCapture()
    {
        TVarnoDebugSetting s = {};
        s.TypeOut = VNDBG_OUT_MEMORY;
        s.Level = 0xF0FFFFFF;
        s.MemoryLog = &mem;
        dbg.Config_Add(&s);
        saved = _VNDEBUG;
        _VNDEBUG = &dbg;
    }
    ~LogCapture() { _VNDEBUG = saved; }
    std::string Text() { return std::string(mem.GetTextSafe(), mem.GetLen()); }
};

const char *const kPcscEntryPoints[] = {
    "SCardEstablishContext", "SCardReleaseContext", "SCardIsValidContext", "SCardConnect",
    "SCardReconnect",        "SCardDisconnect",     "SCardBeginTransaction", "SCardEndTransaction",
    "SCardStatus",           "SCardGetStatusChange", "SCardControl",        "SCardTransmit",
    "SCardListReaderGroups", "SCardListReaders",    "SCardFreeMemory",     "SCardCancel",
    "SCardGetAttrib",        "SCardSetAttrib",
};

std::string LibraryOf(void *addr)
{
    Dl_info info;
    if (!dladdr(addr, &info) || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

}  // namespace

TEST(TVarnoDLL, MapsWindowsNamesAndDropsFolders)
{
    struct Case {
        const char *in;
        const char *out;  // null: refused
    } cases[] = {
        {"winscard.dll", "libpcsclite.so.1"},
        {"WinSCard.DLL", "libpcsclite.so.1"},
        {"C:\\Windows\\SysWOW64\\winscard.dll", "libpcsclite.so.1"},
        {"/opt/evil/libpcsclite.so.1", "libpcsclite.so.1"},
        {"../../libfoo.so", "libfoo.so"},
        {"libc.so.6", "libc.so.6"},
        {"", nullptr},
        {"some/dir/", nullptr},
        {"..", nullptr},
    };
    for (const Case &c : cases) {
        char name[64];
        int ok = TVarnoDLL::MapLibraryName(c.in, name, sizeof(name));
        if (c.out) {
            EXPECT_EQ(1, ok) << c.in;
            EXPECT_STREQ(c.out, name) << c.in;
        } else {
            EXPECT_EQ(0, ok) << c.in;
        }
    }
    char tiny[4];
    EXPECT_EQ(0, TVarnoDLL::MapLibraryName("winscard.dll", tiny, sizeof(tiny)));
}

TEST(TVarnoDLL, LoadsPcscLiteAndResolvesEveryEntryPoint)
{
    TVarnoDLL dll;
    ASSERT_EQ(1, dll.Open("winscard.dll", 1));
    EXPECT_EQ(1u, dll.IsLoaded);
    EXPECT_NE(nullptr, dll.hLibrary);
    for (const char *name : kPcscEntryPoints) {
        void *addr = nullptr;
        EXPECT_EQ(1, dll.GetAddress(name, &addr)) << name;
        ASSERT_NE(nullptr, addr) << name;
        std::string lib = LibraryOf(addr);
        EXPECT_NE(std::string::npos, lib.find("libpcsclite.so.1")) << name << " in " << lib;
        EXPECT_EQ(0u, lib.find("/")) << lib;  // loaded by absolute path of a system folder
    }
}

TEST(TVarnoDLL, FolderPartIsNotHonoured)
{
    // A library that exists only outside the system folders is never loaded.
    VarnoTestEnv env;
    Dl_info info;
    void *self = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_NOLOAD);
    (void)self;
    TVarnoDLL probe;
    ASSERT_EQ(1, probe.Open("libpcsclite.so.1"));
    void *addr = nullptr;
    ASSERT_EQ(1, probe.GetAddress("SCardConnect", &addr));
    ASSERT_TRUE(dladdr(addr, &info));
    std::string real = info.dli_fname;
    std::string copy = env.Path("libvarnoprivate.so.1");
    ASSERT_TRUE(env.WriteFile("libvarnoprivate.so.1", env.ReadFile(real)));

    TVarnoDLL dll;
    LogCapture log;
    EXPECT_EQ(0, dll.Open(copy.c_str()));
    EXPECT_EQ(0u, dll.IsLoaded);
    EXPECT_NE(std::string::npos, log.Text().find("Falha na LoadLibraryA, GetLastErrorMessage=["));
    EXPECT_NE(std::string::npos, log.Text().find("FileName=[" + copy + "]"));

    // With a folder part, the system's copy of that name is what loads.
    ASSERT_EQ(1, dll.Open((env.Root() + "/libpcsclite.so.1").c_str()));
    ASSERT_EQ(1, dll.GetAddress("SCardConnect", &addr));
    EXPECT_EQ(real, LibraryOf(addr));
}

TEST(TVarnoDLL, MissingLibraryAndEntryPointFailCleanly)
{
    LogCapture log;
    TVarnoDLL dll;
    EXPECT_EQ(0, dll.Open(nullptr));
    EXPECT_NE(std::string::npos, log.Text().find("Parametro invalido, FileName=["));
    EXPECT_EQ(0, dll.Open("libvarno-does-not-exist.so.7"));
    EXPECT_EQ(nullptr, dll.hLibrary);
    EXPECT_EQ(0u, dll.IsLoaded);
    EXPECT_NE(std::string::npos,
              log.Text().find("Falha na LoadLibraryA, GetLastErrorMessage=[not found in the system "
                              "library folders] FileName=[libvarno-does-not-exist.so.7]"));

    void *addr = (void *)0x1234;
    EXPECT_EQ(0, dll.GetAddress("SCardConnect", &addr));  // after a failed Open
    EXPECT_EQ((void *)0x1234, addr);
    EXPECT_NE(std::string::npos, log.Text().find("Nenhuma DLL carregada\n"));

    ASSERT_EQ(1, dll.Open("winscard.dll"));
    EXPECT_EQ(0, dll.GetAddress("SCardConnectA", &addr));  // Windows ANSI names do not exist
    EXPECT_EQ((void *)0x1234, addr);
    EXPECT_NE(std::string::npos, log.Text().find("Não foi encontrado NameObject=[SCardConnectA] na DLL\n"));
    EXPECT_EQ(0, dll.GetAddress(nullptr, &addr));
    EXPECT_EQ(0, dll.GetAddress("SCardConnect", nullptr));
    EXPECT_NE(std::string::npos, log.Text().find("Parametro invalido, NameObject=["));
}

TEST(TVarnoDLL, OpenTwiceCloseTwiceAndEntryPointsOutliveTheObject)
{
    typedef long (*IsValidFn)(long);
    IsValidFn isValid = nullptr;
    {
        TVarnoDLL dll;
        ASSERT_EQ(1, dll.Open("winscard.dll"));
        ASSERT_EQ(1, dll.Open("libpcsclite.so.1"));  // the first handle is released first
        void *addr = nullptr;
        ASSERT_EQ(1, dll.GetAddress("SCardIsValidContext", &addr));
        isValid = (IsValidFn)addr;
        EXPECT_EQ(1, dll.Close());
        EXPECT_EQ(nullptr, dll.hLibrary);
        EXPECT_EQ(0u, dll.IsLoaded);
        EXPECT_EQ(1, dll.Close());
        EXPECT_EQ(0, dll.GetAddress("SCardIsValidContext", &addr));
    }
    // The library stays mapped for the process: the entry point is still callable.
    ASSERT_FALSE(LibraryOf((void *)isValid).empty());
    long rc = isValid(0);
    EXPECT_NE(0L, rc);  // context 0 is not valid
}

// Mappings of this process whose file is a copy of pcsc-lite (or pcsc-lite itself).
static int PcscliteMappings()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line))
        n += line.find("libpcsclite") != std::string::npos ? 1 : 0;
    return n;
}

TEST(TVarnoDLL, PrivateInstancesAreSeparateCopiesUnloadedWhenClosed)
{
    TVarnoDLL shared, a, b;
    ASSERT_EQ(1, shared.Open("winscard.dll"));
    const uint32_t loaded = TVarnoDLL::CountLoadedPrivateInstances();
    const int mappings = PcscliteMappings();
    ASSERT_EQ(1, a.OpenPrivate("winscard.dll"));
    ASSERT_EQ(1, b.OpenPrivate("libpcsclite.so.1"));
    EXPECT_EQ(1u, a.IsPrivate);
    EXPECT_EQ(0u, shared.IsPrivate);
    EXPECT_NE(a.hLibrary, b.hLibrary);
    EXPECT_NE(shared.hLibrary, a.hLibrary);
    EXPECT_EQ(loaded + 2, TVarnoDLL::CountLoadedPrivateInstances());
    // each copy is mapped under the library's name
    const int perCopy = (PcscliteMappings() - mappings) / 2;
    EXPECT_GT(perCopy, 0);
    // Separate copies: code and static data of each instance at their own addresses.
    void *fa = nullptr, *fb = nullptr, *fs = nullptr;
    ASSERT_EQ(1, a.GetAddress("SCardEstablishContext", &fa));
    ASSERT_EQ(1, b.GetAddress("SCardEstablishContext", &fb));
    ASSERT_EQ(1, shared.GetAddress("SCardEstablishContext", &fs));
    EXPECT_NE(fa, fb);
    EXPECT_NE(fs, fa);
    EXPECT_NE(fs, fb);

    // A closed instance is unloaded: its mappings go, and the next user gets a new copy.
    EXPECT_FALSE(LibraryOf(fa).empty());
    EXPECT_EQ(1, a.Close());
    EXPECT_EQ(0u, a.IsPrivate);
    EXPECT_EQ(nullptr, a.hLibrary);
    EXPECT_TRUE(LibraryOf(fa).empty()) << "still mapped: " << LibraryOf(fa);
    EXPECT_EQ(loaded + 1, TVarnoDLL::CountLoadedPrivateInstances());
    EXPECT_EQ(mappings + perCopy, PcscliteMappings());
    EXPECT_EQ(1, a.Close());  // twice: nothing more
    EXPECT_EQ(loaded + 1, TVarnoDLL::CountLoadedPrivateInstances());

    // Taken over: the instance goes with its new holder, which unloads it.
    TVarnoDLL holder;
    holder.TakeOver(b);
    EXPECT_EQ(nullptr, b.hLibrary);
    EXPECT_EQ(0u, b.IsLoaded);
    EXPECT_EQ(1u, holder.IsPrivate);
    EXPECT_EQ(1, b.Close());  // b holds nothing now
    typedef long (*IsValidFn)(long);
    void *addr = nullptr;
    ASSERT_EQ(1, holder.GetAddress("SCardIsValidContext", &addr));
    EXPECT_NE(0L, ((IsValidFn)addr)(0));  // still loaded and working
    holder.Close();
    EXPECT_TRUE(LibraryOf(fb).empty());
    EXPECT_EQ(loaded, TVarnoDLL::CountLoadedPrivateInstances());
    EXPECT_EQ(mappings, PcscliteMappings());
}

// Descriptors the process holds now.
static size_t OpenDescriptors()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

TEST(TVarnoDLL, PrivateInstancesHoldNoDescriptorAndStayDistinct)
{
    // New instances one after another, all kept: each memory file is closed once loaded, so
    // its descriptor number comes back for the next copy, which must still be a copy of its
    // own and not the earlier library again.
    const int kCount = 6;
    uint32_t madeBefore = TVarnoDLL::CountPrivateInstances();
    TVarnoDLL inUse[kCount];
    size_t fdsBefore = OpenDescriptors();
    void *entry[kCount] = {};
    for (int i = 0; i < kCount; i++) {
        ASSERT_EQ(1, inUse[i].OpenPrivate("winscard.dll"));
        ASSERT_EQ(1, inUse[i].GetAddress("SCardEstablishContext", &entry[i]));
    }
    EXPECT_EQ(fdsBefore, OpenDescriptors());
    TVarnoDLL extra[kCount];
    for (TVarnoDLL &dll : extra)
        ASSERT_EQ(1, dll.OpenPrivate("winscard.dll"));
    EXPECT_EQ(fdsBefore, OpenDescriptors()) << "a private instance kept a descriptor";
    EXPECT_GE(TVarnoDLL::CountPrivateInstances(), madeBefore + (uint32_t)kCount);
    for (int i = 0; i < kCount; i++) {
        for (int j = 0; j < kCount; j++) {
            if (i == j)
                continue;
            EXPECT_NE(inUse[i].hLibrary, inUse[j].hLibrary);
            EXPECT_NE(entry[i], entry[j]);
            EXPECT_NE(inUse[i].hLibrary, extra[j].hLibrary);
        }
    }
    // Every copy works on its own.
    typedef long (*IsValidFn)(long);
    for (TVarnoDLL &dll : extra) {
        void *addr = nullptr;
        ASSERT_EQ(1, dll.GetAddress("SCardIsValidContext", &addr));
        EXPECT_NE(0L, ((IsValidFn)addr)(0));
    }
}

TEST(TVarnoDLL, PrivateInstanceOfAMissingLibraryFailsCleanly)
{
    LogCapture log;
    TVarnoDLL dll;
    uint32_t made = TVarnoDLL::CountPrivateInstances();
    EXPECT_EQ(0, dll.OpenPrivate("libvarno-no-such-library.so.9"));
    EXPECT_EQ(0, dll.OpenPrivate(nullptr));
    EXPECT_EQ(0u, dll.IsLoaded);
    EXPECT_EQ(nullptr, dll.hLibrary);
    EXPECT_EQ(made, TVarnoDLL::CountPrivateInstances());
    EXPECT_NE(std::string::npos, log.Text().find("not found in the system library folders"));
}
