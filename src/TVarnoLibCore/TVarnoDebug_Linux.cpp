// Standard output of the logger on Linux: written straight to descriptor 1 with a bounded
// wait, so a reader that stops reading (a full pipe, a suspended terminal) cannot hold the
// logging threads; the write then fails and the output closes.
#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "TVarnoDebug.h"
#include "TVarnoRotPlatform.h"

// Writes len bytes to fd; 1 when all were written within waitMs, else 0.
int VNDebugWriteFd(int fd, const char *text, size_t len, int waitMs)
{
    if (!text)
        return 0;
    uint64_t deadline = TVarnoRotPlatform::GetTickCount() + (uint64_t)(waitMs < 0 ? 0 : waitMs);
    while (len > 0) {
        uint64_t now = TVarnoRotPlatform::GetTickCount();
        int left = now >= deadline ? 0 : (int)(deadline - now);
        int r = TVarnoRotPlatform::PollHandle(fd, VNPOLL_WRITE, left);
        if (r <= 0 || (r & (VNPOLL_HUP | VNPOLL_INVALID)))
            return 0;  // time is up, or the reader is gone (no write, so no SIGPIPE)
        // POLLOUT on a pipe promises room for PIPE_BUF bytes, so a chunk of that size does
        // not block; regular files and terminals take any size.
        size_t chunk = len > 4096 ? 4096 : len;
        ssize_t w = write(fd, text, chunk);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return 0;
        }
        text += w;
        len -= (size_t)w;
    }
    return 1;
}

int VNDebugWriteStdout(const char *text, size_t len, int waitMs)
{
    return VNDebugWriteFd(STDOUT_FILENO, text, len, waitMs);
}

int VNDebugWriteStderr(const char *text, size_t len, int waitMs)
{
    return VNDebugWriteFd(STDERR_FILENO, text, len, waitMs);
}
