// The pcsc-lite back-end's one look at the system: whether pcscd takes connections on the
// socket that pcsc-lite's client library uses.
#include "TVarnoPCSC_VarnoDLL.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

bool TVarnoPCSC_VarnoDLL::PcscdTakesConnections()
{
    // pcsc-lite's client library honours PCSCLITE_CSOCK_NAME, else pcscd's own path
    const char *path = std::getenv("PCSCLITE_CSOCK_NAME");
    if (!path || !*path)
        path = "/run/pcscd/pcscd.comm";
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
