// Standard output of the logger on Linux: written straight to descriptor 1 with a bounded
// wait, so a reader that stops reading (a full pipe, a suspended terminal) cannot hold the
// logging threads; the write then fails and the output closes.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "TVarnoDebug.h"

static int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Writes len bytes to fd; 1 when all were written within waitMs, else 0.
int VNDebugWriteFd(int fd, const char *text, size_t len, int waitMs)
{
    if (!text)
        return 0;
    int64_t deadline = NowMs() + (waitMs < 0 ? 0 : waitMs);
    while (len > 0) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        int64_t left = deadline - NowMs();
        if (left < 0)
            left = 0;
        int r = poll(&p, 1, (int)left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (r == 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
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
