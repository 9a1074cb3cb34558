#pragma once
// The routines object VNRP: the application record, process-wide state and the general
// routines (conversions, hex text, files and folders, formatting). Its base class holds
// the operating-system routines.
#include <cstdarg>

#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"
#include "TVarnoThread.h"
#include "TVarnoRotPlatform.h"
#include "TCVarnoCrypto_RNG.h"

class TVarnoFontList;

// The font list lives in the other-things library, which this library does not depend on:
// the program installs its maker and releaser (TVarnoFontList_InstallAppHooks), which also
// gives VNRP, built before the program starts, its font list. Without them FontList stays
// null.
extern TVarnoFontList *(*TVarnoRotPadroes_CreateFontListHook)();
extern void (*TVarnoRotPadroes_DestroyFontListHook)(TVarnoFontList *FontList);

// Platform texts of this build.
#define VNRP_PLATFORM_OS    "LNX"
#define VNRP_PLATFORM_ARCH  "X64"

// Largest text the ring of temporary texts hands out.
#define VNRP_RING_SLOTS     5
#define VNRP_RING_MAX_SIZE  0x10000000u

// Where the machine identifier takes its facts from (each routine as the platform's of the
// same name); tests give fixed facts through it.
struct TVarnoMachineFacts {
    const char *(*HostName)();
    const char *(*UserName)();
    int (*GetDiskInfo)(int SeqDisk, TVarnoDiskInfo *DiskInfo);
    int (*GetCPUInfo)(TVarnoCPUInfo *CPUInfo);
};

class TVarnoRotPadroes : public TVarnoRotPlatform {
public:
    TVarnoMemoryList ParamArgv;             // argument list; nothing fills it
    TVarnoMemoryListInfo MemListFileCustomize;  // customised resources
    int LogEnabledService;                  // LOG_Enabled_Service taken at start
    const char *VersionInstall;
    const char *myAPP_ProductVersion;       // "2.0.9"
    int16_t myAPP_VersionMajor;
    int16_t myAPP_VersionMinor;
    const char *myAPP_ModuleName;           // names the log file
    const char *myAPP_ModuleDesc;
    const char *myAPP_ModuleRegName;        // names the .conf file
    int myAPP_ConfigStoreType;              // 1 registry, 2 .conf file
    const char *myAPP_ProductCode;          // input of the build stamp
    const char *myAPP_ProductName;          // names the folders and registry key
    const char *myAPP_TitleShow;
    const char *myAPP_BuildBinaryExt;       // executable extension
    int myAPP_BuildIsDebug;
    int myAPP_ServiceInfoOff;               // usage report counts but sends nothing
    int myAPP_ShowExceptionWindow;
    uint32_t myAPP_FirmVersionBuild;        // build stamp
    const char *VersionCustomized;
    const char *myAPP_ModuleBundleIdentifier;
    CVarnoRNG *RNGState;                    // random generator state, owned (seeded at start)
    TVarnoMutex SeedMutex;                  // held while the start fills SeedBlock
    uint8_t SeedBlock[64];                  // entropy input of the generator
    TVarnoMemory MemExceptionLog;           // lines of the exception memory log output
    uint64_t EmulClockBaseTime;             // ms since 1970 of the emulated clock
    uint64_t EmulClockBaseTick;             // tick count at construction
    int UseDnsClient;
    int UseEmulClock;
    TVarnoFontList *FontList;               // owned; made by TVarnoRotPadroes_CreateFontListHook, or null
    int myPC_UniqueVNIDValid;               // machine-identifier cache
    TVarnoMemory myPC_UniqueVNIDCache[6];
    const TVarnoMachineFacts *myPC_FactsSource = nullptr;  // null: the platform routines

    TVarnoRotPadroes();
    ~TVarnoRotPadroes();
    TVarnoRotPadroes(const TVarnoRotPadroes &) = delete;
    TVarnoRotPadroes &operator=(const TVarnoRotPadroes &) = delete;

    // Copies and bytes.
    int CopyMemInverseBytes(void *dest, const void *src, uint32_t len);
    int XorCopy(const uint8_t *key, uint32_t keyLen, const uint8_t *src, uint32_t count,
                uint8_t *dest);
    int HexNibble(char c);
    int CheckHasOnlyHexNible(const char *text, int even);
    // Hex text of len bytes in a temporary text of the calling thread's ring.
    char *CharToHexAscii(const void *buff, uint64_t len, int bytesPerLine, int prefix);
    uint16_t Swap16(uint16_t value);
    uint32_t SumBytes(uint32_t start, const void *data, uint32_t count);
    // Byte sum of an address: a small handle; two objects can share one.
    uint32_t SumBytesOfPointer(const void *address);

    // Files.
    int FileExists(const char *fileName);
    // Whole file into a new zero-terminated heap block (free with free()); 0 for a missing,
    // empty or unreadable file, or one larger than VNRP_MAX_FILE_LOAD.
    int LoadFileToMemory(const char *fileName, uint8_t **data, uint32_t *len);
    int AppendSaveFileToMemory(const char *fileName, const void *data, uint32_t len,
                               const char *mode);
    int SaveFileToMemory(const char *fileName, const void *data, uint32_t len);
    int DirectoryExists(const char *path);
    int AdjustPath(TVarnoMemory *path);
    int CreateDir(const char *path, int recursive);
    int GetFileNamePart(const char *path, TVarnoMemory *out);
    [[nodiscard]] VNError AppGetPathSuffix(int pathType, TVarnoMemory *path, const char *subFolder = nullptr);

    // Formatting: a new heap text (free with free()), null when empty or failed.
    char *FormatStr(const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
    char *FormatStrF(const char *fmt, ...) VN_PRINTF(2, 3);
    // Writes the formatted message to the system log; the level word is not used.
    int SysLog(uint32_t level, const char *fmt, ...) VN_PRINTF(3, 4);

    // Conversions.
    int HostnameIsIPV4(const char *hostName);
    int32_t ToInt(const char *text, int len = -1);
    int ToChar(uint64_t value, TVarnoMemory *out);
    int ToUint64(const char *text, uint64_t *out);
    int ToUpper(TVarnoMemory *buf);
    int ToUpper(const char *text, TVarnoMemory *buf);
    int ToUpper(char *text, int len, char *dest);
    int WideToChar(char *dest, const uint16_t *wide, int len);
    int StrLenMax(const char *text, int max);
    int StrLenMax(TVarnoMemory *buf, int max);
    int GetParamArgv(int index, TVarnoMemory *out, int upper);

    // Machine identifier: the digest (0x15 MD5, 0x21 CRC-32, 0x30 SHA-256) of the host
    // name, the user name (UseUserLogin not 0), the first disk's product, vendor and serial
    // and the processor's name and identifier. Computed once for the process; 1 when
    // ResultVNID (may be null) got the digest, 0 when the facts cannot be read or the
    // algorithm is not one of the three.
    int myPC_UniqueVNID(int VarnoCryptoAlgoritm, int UseUserLogin, TVarnoMemory *ResultVNID);
    // Forgets the computed identifier (the next call reads the facts again).
    void myPC_UniqueVNIDReset();

    // Application facts.
    const char *myAPP_InstanceFileVersion();
    const char *GetPlatformArch() { return VNRP_PLATFORM_ARCH; }
    const char *GetPlatformOS() { return VNRP_PLATFORM_OS; }
    uint64_t GetTimeStamp_MS();

    // Ring of temporary texts: a zero-filled text of size + 1 bytes, valid until the
    // calling thread takes five more (each thread has its own ring). Null when allocation
    // fails or size exceeds VNRP_RING_MAX_SIZE.
    char *AllocControl_GetNextBuffer(uint32_t size);
};

#define VNRP_MAX_FILE_LOAD 0x40000000u  // 1 GiB

// The one routines object.
extern TVarnoRotPadroes VNRP;
