#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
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

TEST(TVarnoDLL, PrivateInstancesAreSeparateCopiesAndAreReused)
{
    TVarnoDLL shared, a, b;
    ASSERT_EQ(1, shared.Open("winscard.dll"));
    ASSERT_EQ(1, a.OpenPrivate("winscard.dll"));
    ASSERT_EQ(1, b.OpenPrivate("libpcsclite.so.1"));
    EXPECT_EQ(1u, a.IsPrivate);
    EXPECT_EQ(0u, shared.IsPrivate);
    EXPECT_NE(a.hLibrary, b.hLibrary);
    EXPECT_NE(shared.hLibrary, a.hLibrary);
    // Separate copies: code and static data of each instance at their own addresses.
    void *fa = nullptr, *fb = nullptr, *fs = nullptr;
    ASSERT_EQ(1, a.GetAddress("SCardEstablishContext", &fa));
    ASSERT_EQ(1, b.GetAddress("SCardEstablishContext", &fb));
    ASSERT_EQ(1, shared.GetAddress("SCardEstablishContext", &fs));
    EXPECT_NE(fa, fb);
    EXPECT_NE(fs, fa);
    EXPECT_NE(fs, fb);

    // A closed instance goes to the next user; no new copy is made for it.
    void *handleA = a.hLibrary;
    uint32_t made = TVarnoDLL::CountPrivateInstances();
    EXPECT_EQ(1, a.Close());
    EXPECT_EQ(0u, a.IsPrivate);
    TVarnoDLL c;
    ASSERT_EQ(1, c.OpenPrivate("winscard.dll"));
    EXPECT_EQ(handleA, c.hLibrary);
    EXPECT_EQ(made, TVarnoDLL::CountPrivateInstances());
    // An instance in use is never handed out twice.
    TVarnoDLL d;
    ASSERT_EQ(1, d.OpenPrivate("winscard.dll"));
    EXPECT_NE(c.hLibrary, d.hLibrary);
    EXPECT_NE(b.hLibrary, d.hLibrary);
    // Its entry points stay callable after its user closed it.
    typedef long (*IsValidFn)(long);
    void *addr = nullptr;
    ASSERT_EQ(1, d.GetAddress("SCardIsValidContext", &addr));
    d.Close();
    EXPECT_NE(0L, ((IsValidFn)addr)(0));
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
    // New instances one after another (all kept in use, so none is reused): each memory
    // file is closed once loaded, so its descriptor number comes back for the next copy,
    // which must still be a copy of its own and not the earlier library again.
    const int kCount = 6;
    TVarnoDLL keep[kCount];
    uint32_t madeBefore = TVarnoDLL::CountPrivateInstances();
    for (TVarnoDLL &dll : keep)  // take every instance that can be reused first
        (void)dll.OpenPrivate("winscard.dll");
    for (TVarnoDLL &dll : keep)
        dll.Close();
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
