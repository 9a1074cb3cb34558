// The pcsc-lite back-end's looks at the system: whether pcscd takes connections on the
// socket that pcsc-lite's client library uses, and which socket that is.
#include "TVarnoPCSC_VarnoDLL.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// pcsc-lite's client library honours PCSCLITE_CSOCK_NAME, else pcscd's own path
const char *PcscdSocketPath()
{
    const char *path = std::getenv("PCSCLITE_CSOCK_NAME");
    return path && *path ? path : "/run/pcscd/pcscd.comm";
}

}  // namespace

bool TVarnoPCSC_VarnoDLL::PcscdSocketId(uint64_t *Dev, uint64_t *Ino, int64_t *MadeNs)
{
    struct stat st;
    if (stat(PcscdSocketPath(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    *Dev = (uint64_t)st.st_dev;
    *Ino = (uint64_t)st.st_ino;
    // a file system may give a removed file's inode number to the next file at once
    *MadeNs = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
    return true;
}

bool TVarnoPCSC_VarnoDLL::PcscdTakesConnections()
{
    const char *path = PcscdSocketPath();
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof sa.sun_path)
        return false;
    std::strcpy(sa.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    // a full backlog (EAGAIN) still means pcscd listens there
    bool listening = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return listening;
}
