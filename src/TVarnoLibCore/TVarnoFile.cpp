#include "TVarnoFile.h"

#include <cstring>
#include <unistd.h>

#include "TVarnoRotPadroes.h"

TVarnoFileInfo::TVarnoFileInfo()
    : Attributes(0), IsDebugBuild(0), IsApplication(0), IsLibrary(0), BinaryWidth(0)
{
}

TVarnoFile::TVarnoFile() : Stream(nullptr) {}

TVarnoFile::~TVarnoFile()
{
    Close();
}

int TVarnoFile::Open(const char *fileName, const char *mode)
{
    Close();
    if (!fileName || !mode)
        return 0;
    // Through the platform's checks: a write lands only on a regular file (or a new one), and
    // a read never waits on a FIFO or a device put in the file's place.
    // A stream either reads or writes ("+" modes are not offered).
    if (std::strchr(mode, '+'))
        return 0;
    bool writes = std::strpbrk(mode, "wa") != nullptr;
    int fd = writes ? TVarnoRotPlatform::OpenForWriting(fileName, std::strchr(mode, 'a') != nullptr, 0644)
                    : TVarnoRotPlatform::OpenForReading(fileName);
    if (fd < 0)
        return 0;
    Stream = fdopen(fd, mode);
    if (!Stream) {
        close(fd);
        return 0;
    }
    fseeko(Stream, 0, SEEK_CUR);
    return VNRP.UpdateInfoFile(fileName, &Info);
}

int TVarnoFile::Close()
{
    if (Stream) {
        fclose(Stream);
        Stream = nullptr;
    }
    return 1;
}

int64_t TVarnoFile::Read(void *dest, int64_t count)
{
    if (!Stream)
        return -1;
    if (!dest || count <= 0)
        return 0;
    return (int64_t)fread(dest, 1, (size_t)count, Stream);
}

int TVarnoFile::Write(const void *data, int64_t count)
{
    if (!Stream || !data || count <= 0)
        return 0;
    return fwrite(data, (size_t)count, 1, Stream) == 1;
}

int64_t TVarnoFile::GetSize()
{
    if (!Stream)
        return -1;
    off_t pos = ftello(Stream);
    if (pos < 0 || fseeko(Stream, 0, SEEK_END) != 0)
        return -1;
    off_t size = ftello(Stream);
    fseeko(Stream, pos, SEEK_SET);
    return (int64_t)size;
}

int64_t TVarnoFile::GetPosition()
{
    if (!Stream)
        return -1;
    return (int64_t)ftello(Stream);
}

int TVarnoFile::Seek(int64_t position)
{
    if (!Stream || position < 0)
        return 0;
    return fseeko(Stream, (off_t)position, SEEK_SET) == 0;
}

int TVarnoFile::Flush()
{
    if (!Stream)
        return 0;
    return fflush(Stream) == 0;
}
