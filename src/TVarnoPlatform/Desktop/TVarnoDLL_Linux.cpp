// Run-time loading of shared libraries over dlopen/dlsym.
#include "TVarnoDLL.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TVarnoDebug.h"
#include "TVarnoMemory.h"

namespace {

// Windows names of system libraries and the Linux library that does their work.
struct LibraryNameMap {
    const char *windowsName;
    const char *linuxName;
};
const LibraryNameMap kLibraryNames[] = {
    {"winscard.dll", "libpcsclite.so.1"},
};

// The system library folders, searched in order. A library is only ever loaded from one of
// them, whatever the caller's environment says.
const char *const kSystemLibraryFolders[] = {
#if defined(__x86_64__)
    "/lib/x86_64-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
    "/lib/aarch64-linux-gnu",
    "/usr/lib/aarch64-linux-gnu",
#elif defined(__i386__)
    "/lib/i386-linux-gnu",
    "/usr/lib/i386-linux-gnu",
#endif
    "/lib64",
    "/usr/lib64",
    "/lib",
    "/usr/lib",
};

bool IsRegularFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of the mapped name in the first system library folder that holds it; empty
// when none does.
std::string FindSystemLibrary(const char *FileName)
{
    char name[256];
    if (TVarnoDLL::MapLibraryName(FileName, name, sizeof(name))) {
        for (const char *folder : kSystemLibraryFolders) {
            std::string candidate = std::string(folder) + "/" + name;
            if (IsRegularFile(candidate))
                return candidate;
        }
    }
    return std::string();
}

// Private instances: each is a copy of the library in an anonymous memory file (named after
// the library, so the process's mappings say which library each copy is), loaded through
// that file's /proc/self/fd name. Once loaded the copy needs no descriptor (the mapping
// keeps the file), so the descriptor is closed at once: a session holds none for its
// library. Its number is then reused, and the loader takes a load under a name it still
// knows for that earlier library; so every instance is loaded under a name of its own: the
// descriptor's folder followed by the instance's serial number written as path steps that
// change nothing ("./" for a one bit, "/" for a zero bit).

// "/proc/self/fd/" + the serial's 32 bits as "./" or "/" + the descriptor number: the same
// file for the kernel, a name no other instance had for the loader.
std::string UniqueFdPath(int fd, uint32_t serial)
{
    std::string path = "/proc/self/fd/";
    for (int bit = 31; bit >= 0; bit--)
        path += ((serial >> bit) & 1u) ? "./" : "/";
    path += std::to_string(fd);
    return path;
}

std::atomic<uint32_t> g_privateMade{0};
std::atomic<uint32_t> g_privateLoaded{0};

// Copies the file at source into a new anonymous memory file; its descriptor, or -1.
int CopyToMemoryFile(const std::string &source)
{
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    size_t slash = source.rfind('/');
    std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    int out = memfd_create(name.c_str(), MFD_CLOEXEC);
    bool ok = out >= 0;
    char buf[16384];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    close(in);
    if (!ok && out >= 0) {
        close(out);
        out = -1;
    }
    return out;
}

}  // namespace

TVarnoDLL::TVarnoDLL() : hLibrary(nullptr), IsLoaded(0), IsPrivate(0) {}

TVarnoDLL::~TVarnoDLL()
{
    Close();
}

int TVarnoDLL::MapLibraryName(const char *FileName, char *RetName, size_t RetSize)
{
    if (!FileName || !RetName || RetSize == 0)
        return 0;
    // A folder part (either separator) is not honoured: only the name counts.
    const char *name = FileName;
    for (const char *p = FileName; *p; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return 0;
    for (const LibraryNameMap &m : kLibraryNames) {
        if (strcasecmp(name, m.windowsName) == 0) {
            name = m.linuxName;
            break;
        }
    }
    size_t len = std::strlen(name);
    if (len + 1 > RetSize)
        return 0;
    std::memcpy(RetName, name, len + 1);
    return 1;
}

int TVarnoDLL::Open(const char *FileName, int ForceWow64Directory)
{
    static const char *fn = "TVarnoDLL::Open";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    if (!FileName) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, FileName=[%p]\n", FileName);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    Close();

    // Build the path: the mapped name in the first system library folder that holds it.
    TVarnoMemory path;
    std::string found = FindSystemLibrary(FileName);
    path.AddString(found.empty() ? FileName : found.c_str());

    int result = 0;
    if (!found.empty()) {
        dlerror();
        // RTLD_NODELETE: the library stays mapped after the last dlclose, so an entry point
        // handed out earlier never points into unmapped memory.
        void *h = dlopen(path.GetText(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (h) {
            hLibrary = h;
            IsLoaded = 1;
            result = 1;
        } else {
            const char *err = dlerror();
            VNLOG(VNLVL_ERROR, fn, "Falha na LoadLibraryA, GetLastErrorMessage=[%s] FileName=[%s]\n",
                  err ? err : "", path.GetTextSafe());
        }
    } else {
        VNLOG(VNLVL_ERROR, fn, "Falha na LoadLibraryA, GetLastErrorMessage=[%s] FileName=[%s]\n",
              "not found in the system library folders", path.GetTextSafe());
    }
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, result);
    return result;
}

int TVarnoDLL::OpenPrivate(const char *FileName)
{
    static const char *fn = "TVarnoDLL::OpenPrivate";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    if (!FileName) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, FileName=[%p]\n", FileName);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    Close();
    std::string found = FindSystemLibrary(FileName);
    if (found.empty()) {
        VNLOG(VNLVL_ERROR, fn, "Falha na LoadLibraryA, GetLastErrorMessage=[%s] FileName=[%s]\n",
              "not found in the system library folders", FileName);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    int fd = CopyToMemoryFile(found);
    if (fd < 0) {
        VNLOG(VNLVL_ERROR, fn, "Falha ao copiar a biblioteca, errno=[%d] FileName=[%s]\n", errno, found.c_str());
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    std::string name = UniqueFdPath(fd, g_privateMade.fetch_add(1));
    // dlerror's text is kept per thread, so no lock of ours is needed around the load
    dlerror();
    void *h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Loaded or not, the descriptor is no longer needed: the mapping holds the file.
    close(fd);
    if (!h) {
        const char *err = dlerror();
        VNLOG(VNLVL_ERROR, fn, "Falha na LoadLibraryA, GetLastErrorMessage=[%s] FileName=[%s]\n", err ? err : "",
              found.c_str());
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    g_privateLoaded.fetch_add(1);
    hLibrary = h;
    IsLoaded = 1;
    IsPrivate = 1;
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 1);
    return 1;
}

uint32_t TVarnoDLL::CountPrivateInstances()
{
    return g_privateMade.load();
}

uint32_t TVarnoDLL::CountLoadedPrivateInstances()
{
    return g_privateLoaded.load();
}

int TVarnoDLL::GetAddress(const char *NameObject, void **RetAddress)
{
    static const char *fn = "TVarnoDLL::GetAddress";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    if (!hLibrary) {
        VNLOG(VNLVL_ERROR, fn, "Nenhuma DLL carregada\n");
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    if (!NameObject || !RetAddress) {
        VNLOG(VNLVL_ERROR, fn, "Parametro invalido, NameObject=[%p] RetAddress=[%p]\n", NameObject,
              (void *)RetAddress);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    dlerror();
    void *addr = dlsym(hLibrary, NameObject);
    const char *err = dlerror();
    if (err || !addr) {
        VNLOG(VNLVL_WARN, fn, "Não foi encontrado NameObject=[%s] na DLL\n", NameObject);
        VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 0);
        return 0;
    }
    *RetAddress = addr;
    VNTRACE_OUT_R(VNLVL_TRACE_CORE, fn, 1);
    return 1;
}

void TVarnoDLL::TakeOver(TVarnoDLL &From)
{
    if (&From == this)
        return;
    Close();
    hLibrary = From.hLibrary;
    IsLoaded = From.IsLoaded;
    IsPrivate = From.IsPrivate;
    From.hLibrary = nullptr;
    From.IsLoaded = 0;
    From.IsPrivate = 0;
}

int TVarnoDLL::Close()
{
    static const char *fn = "TVarnoDLL::Close";
    VNTRACE_IN(VNLVL_TRACE_CORE, fn);
    IsLoaded = 0;
    if (hLibrary && IsPrivate) {
        // Unloaded: its user is done with it, and no one else ever had it.
        if (dlclose(hLibrary) != 0) {
            const char *err = dlerror();
            VNLOG(VNLVL_ERROR, fn, "Falha na FreeLibrary, GetLastErrorMessage=[%s]\n", err ? err : "");
        }
        g_privateLoaded.fetch_sub(1);
        hLibrary = nullptr;
    } else if (hLibrary) {
        // Drops this object's reference; the library itself stays mapped (RTLD_NODELETE).
        dlclose(hLibrary);
        hLibrary = nullptr;
    }
    IsPrivate = 0;
    VNTRACE_OUT(VNLVL_TRACE_CORE, fn);
    return 1;
}
