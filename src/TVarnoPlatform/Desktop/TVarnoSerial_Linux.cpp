#include "TVarnoSerial_Linux.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "TVarnoDateTime.h"
#include "TVarnoDebug.h"
#include "TVarnoException.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"

namespace {

int DriverLineCounters(int fd, TVarnoSerialLineCounters *counters)
{
    struct serial_icounter_struct ic;
    memset(&ic, 0, sizeof(ic));
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0)
        return (errno == ENOTTY || errno == EINVAL) ? 0 : -1;
    counters->Frame = (uint32_t)ic.frame;
    counters->Overrun = (uint32_t)ic.overrun;
    counters->Parity = (uint32_t)ic.parity;
    counters->Break = (uint32_t)ic.brk;
    counters->BufOverrun = (uint32_t)ic.buf_overrun;
    return 1;
}

speed_t SpeedOf(int baudRate)
{
    if (baudRate == 1200)
        return B1200;
    if (baudRate == 9600)
        return B9600;
    return B115200;
}

}  // namespace

TVarnoSerialLineCountersFunc TVarnoSerial::LineCountersSource = DriverLineCounters;

// Holds the port's mutex for one operation; the outermost one logs the noted lines after
// releasing it.
class TVarnoSerialScope {
public:
    explicit TVarnoSerialScope(TVarnoSerial *serial) : s_(serial)
    {
        s_->mutex.Lock();
        s_->LockDepth++;
    }
    ~TVarnoSerialScope()
    {
        TVarnoSerial::PendingLine lines[4];
        int n = 0;
        if (--s_->LockDepth == 0) {
            n = s_->PendingCount;
            memcpy(lines, s_->Pending, sizeof(lines[0]) * (size_t)n);
            s_->PendingCount = 0;
        }
        s_->mutex.Unlock();
        for (int i = 0; i < n; i++)
            VNLOG(lines[i].Level, lines[i].Func, "%s", lines[i].Text);
    }
    TVarnoSerialScope(const TVarnoSerialScope &) = delete;
    TVarnoSerialScope &operator=(const TVarnoSerialScope &) = delete;

private:
    TVarnoSerial *s_;
};

void TVarnoSerial::Note(uint32_t level, const char *func, const char *fmt, ...)
{
    if (!_VNDEBUG || PendingCount >= (int)(sizeof(Pending) / sizeof(Pending[0])))
        return;
    PendingLine &line = Pending[PendingCount++];
    line.Level = level;
    line.Func = func;
    va_list args;
    va_start(args, fmt);
    vsnprintf(line.Text, sizeof(line.Text), fmt, args);
    va_end(args);
}

TVarnoSerial::TVarnoSerial()
    : hPort(-1), OnEvent(nullptr), OnEventData(nullptr), LineCountersKept(0), WakeFd(-1),
      CloseRequests(0), LockDepth(0), PendingCount(0)
{
    memset(&LineBase, 0, sizeof(LineBase));
    WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TVarnoSerial::~TVarnoSerial()
{
    Close();
    if (WakeFd >= 0)
        close(WakeFd);
}

void TVarnoSerial::Fire(int event, void *data, uint32_t count)
{
    if (OnEvent)
        OnEvent(this, event, data, count);
}

int TVarnoSerial::IsOpened()
{
    TVarnoSerialScope lock(this);
    return hPort >= 0 ? 1 : 0;
}

int TVarnoSerial::GetPortName(uint8_t portNumber, TVarnoMemory *RetName)
{
    if (!RetName || portNumber == 0)
        return 0;
    char device[32];
    snprintf(device, sizeof(device), "/dev/ttyS%d", (int)portNumber - 1);
    TVarnoMemory underRoot;
    std::string name = device;
    struct stat st;
    if (*VNRP.GetRootPath() && VNRP.AppGetSystemPath(device, &underRoot) == VNE_OK &&
        lstat(underRoot.GetTextSafe(), &st) == 0)
        name = underRoot.GetTextSafe();
    RetName->Clear();
    return RetName->Add(name.data(), (uint32_t)name.size());
}

int TVarnoSerial::Open(uint8_t portNumber, int baudRate)
{
    static const char *fn = "TVarnoSerial::Open";
    TVarnoSerialScope lock(this);
    int result = 0;
    const bool wasOpen = hPort >= 0;
    VNGUARD_BEGIN(fn)
        if (wasOpen) {
            Note(VNLVL_ERROR, fn, "Serial já aberta, portNumber=[%d]\n", (int)portNumber);
        } else {
            TVarnoMemory name;
            int fd = -1;
            unsigned long err = ENOENT;
            if (GetPortName(portNumber, &name)) {
                fd = open(name.GetTextSafe(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                err = (unsigned long)errno;
                // the port is not shared: a second opener fails as if the device were busy
                if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
                    err = (unsigned long)errno;
                    close(fd);
                    fd = -1;
                }
            }
            if (fd < 0) {
                Note(VNLVL_WARN_LOOKUP, fn, "Falha na CreateFileA, portNumber=[%d] GetLastError=[%lu]\n",
                      (int)portNumber, err);
            } else {
                hPort = fd;
                ioctl(fd, TIOCEXCL);
                struct termios tio;
                memset(&tio, 0, sizeof(tio));
                if (tcgetattr(fd, &tio) != 0) {
                    Note(VNLVL_ERROR, fn, "Falha na GetCommState, portNumber=[%d] GetLastError=[%lu]\n",
                          (int)portNumber, (unsigned long)errno);
                } else {
                    // raw bytes both ways: no echo, no line editing, no translation
                    cfmakeraw(&tio);
                    tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB);
                    tio.c_cflag |= CS8 | CLOCAL | CREAD;
                    tio.c_cc[VMIN] = 0;
                    tio.c_cc[VTIME] = 0;
                    speed_t speed = SpeedOf(baudRate);
                    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 ||
                        tcsetattr(fd, TCSANOW, &tio) != 0) {
                        Note(VNLVL_ERROR, fn, "Falha na SetCommState, portNumber=[%d] GetLastError=[%lu]\n",
                              (int)portNumber, (unsigned long)errno);
                    } else {
                        memset(&LineBase, 0, sizeof(LineBase));
                        LineCountersKept =
                            LineCountersSource && LineCountersSource(fd, &LineBase) > 0;
                        result = 1;
                    }
                }
            }
        }
    VNGUARD_END
    if (result)
        Fire(VNSERIAL_EVENT_OPENED, nullptr, 0);
    else if (hPort >= 0 && !wasOpen)
        Close();  // opened but not configured: released again (event 1)
    return result;
}

int TVarnoSerial::Close()
{
    // A Read waiting in another thread holds the mutex: wake it first.
    CloseRequests.fetch_add(1);
    if (WakeFd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(WakeFd, &one, sizeof(one));
        (void)w;
    }
    int result = 0;
    {
        TVarnoSerialScope lock(this);
        VNGUARD_BEGIN("TVarnoSerial::Close")
            if (hPort >= 0) {
                close(hPort);
                hPort = -1;
                result = 1;
            }
            if (WakeFd >= 0) {
                uint64_t count;
                ssize_t r = read(WakeFd, &count, sizeof(count));
                (void)r;
            }
        VNGUARD_END
        CloseRequests.fetch_sub(1);
        if (result)
            Fire(VNSERIAL_EVENT_CLOSED, nullptr, 0);
    }
    return result;
}

int TVarnoSerial::Write(const void *buffSend, uint32_t lenBuffSend)
{
    static const char *fn = "TVarnoSerial::Write";
    TVarnoSerialScope lock(this);
    if (hPort < 0) {
        Note(VNLVL_ERROR, fn, "Serial não aberta\n");
        return 0;
    }
    if (!buffSend || lenBuffSend == 0) {
        Note(VNLVL_ERROR, fn, "Parametros invalidos, buffSend=[%p] lenBuffSend=[%llu]\n", buffSend,
              (unsigned long long)lenBuffSend);
        return 0;
    }
    int result = 0;
    VNGUARD_BEGIN(fn)
        const uint8_t *p = static_cast<const uint8_t *>(buffSend);
        uint64_t sent = 0;
        int err = 0;
        TVarnoTimeout progress;
        progress.Start();
        while (sent < lenBuffSend) {
            ssize_t n = write(hPort, p + sent, (size_t)(lenBuffSend - sent));
            if (n > 0) {
                sent += (uint64_t)n;
                progress.Start();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                err = errno;
                break;
            }
            // the driver's buffer is full: wait for room, but not beyond the write time-out
            // counted from the last byte accepted
            uint64_t spent = progress.Elapsed();
            if (spent >= VNSERIAL_WRITE_TIMEOUT_MS) {
                err = ETIMEDOUT;
                break;
            }
            int ready = VNRP.PollHandle(hPort, VNPOLL_WRITE, (int)(VNSERIAL_WRITE_TIMEOUT_MS - spent));
            if (ready < 0 || (ready & (VNPOLL_HUP | VNPOLL_INVALID))) {
                err = EIO;
                break;
            }
        }
        if (sent == lenBuffSend) {
            result = 1;
        } else {
            Close();
            Note(VNLVL_ERROR, fn, "Falha na WriteFile, GetLastErrorMessage=[%s] lenTotSend=[%llu] lenBuffSend=[%llu]\n",
                  VNRP.GetErrorMessage((uint32_t)err), (unsigned long long)sent, (unsigned long long)lenBuffSend);
        }
    VNGUARD_END
    if (result)
        Fire(VNSERIAL_EVENT_SENT, const_cast<void *>(buffSend), lenBuffSend);
    return result;
}

int64_t TVarnoSerial::InputWaiting()
{
    static const char *fn = "TVarnoSerial::HasDataToRead";
    if (hPort < 0)
        return -1;
    // a device that went away (or the other end of a terminal closed) is a failure
    int ready = VNRP.PollHandle(hPort, VNPOLL_READ, 0);
    int queued = 0;
    int callOk = ready >= 0 && !(ready & (VNPOLL_HUP | VNPOLL_INVALID)) &&
                 ioctl(hPort, FIONREAD, &queued) == 0;
    unsigned long errors = 0;
    if (callOk && LineCountersSource) {
        TVarnoSerialLineCounters now;
        memset(&now, 0, sizeof(now));
        int got = LineCountersSource(hPort, &now);
        if (got < 0) {
            callOk = 0;
        } else if (got > 0) {
            if (now.BufOverrun != LineBase.BufOverrun)
                errors |= VNSERIAL_ERR_RXOVER;
            if (now.Overrun != LineBase.Overrun)
                errors |= VNSERIAL_ERR_OVERRUN;
            if (now.Parity != LineBase.Parity)
                errors |= VNSERIAL_ERR_PARITY;
            if (now.Frame != LineBase.Frame)
                errors |= VNSERIAL_ERR_FRAME;
            if (now.Break != LineBase.Break)
                errors |= VNSERIAL_ERR_BREAK;
            LineBase = now;
        }
    }
    if (!callOk || errors) {
        Close();
        Note(VNLVL_ERROR, fn, "Erro na ClearCommError result=[%d] retErrors=[%lu]\n", callOk, errors);
        return -1;
    }
    return queued;
}

int TVarnoSerial::HasDataToRead()
{
    TVarnoSerialScope lock(this);
    int result = 0;
    VNGUARD_BEGIN("TVarnoSerial::HasDataToRead")
        result = InputWaiting() > 0 ? 1 : 0;
    VNGUARD_END
    return result;
}

int TVarnoSerial::Read(void *buffRead, uint32_t *lenBuffRead, int iSeg, int iMsSeg)
{
    static const char *fn = "TVarnoSerial::Read";
    TVarnoSerialScope lock(this);
    if (hPort < 0) {
        Note(VNLVL_ERROR, fn, "Serial Nao Aberta\n");
        return 0;
    }
    if (!buffRead || !lenBuffRead) {
        Note(VNLVL_ERROR, fn, "Parametro invalido, lenBuffRead=[%p] buffRead=[%p]\n", (void *)lenBuffRead,
              buffRead);
        return 0;
    }
    int result = 0;
    uint32_t got = 0;
    VNGUARD_BEGIN(fn)
        uint8_t *dest = static_cast<uint8_t *>(buffRead);
        const uint32_t wanted = *lenBuffRead;
        int limited = iSeg >= 0 && iMsSeg >= 0;
        uint64_t limit = limited ? (uint64_t)iSeg * 1000u + (uint64_t)iMsSeg : 0;
        TVarnoTimeout watch;
        watch.Start();
        while (got < wanted && CloseRequests.load() == 0) {
            int64_t waiting = InputWaiting();
            if (waiting < 0)
                break;  // the port failed and is closed now
            if (waiting > 0) {
                ssize_t n = read(hPort, dest + got, (size_t)(wanted - got));
                if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                if (n <= 0) {
                    unsigned long err = (unsigned long)(n < 0 ? errno : EIO);
                    Close();
                    Note(VNLVL_ERROR, fn, "Falha na ReadFile, GetLastError=[%lu]\n", err);
                    result = 0;
                    got = 0;
                    break;
                }
                got += (uint32_t)n;
                result = 1;
                // from now on a short pause ends the read
                watch.Start();
                limited = 1;
                limit = VNSERIAL_READ_INTERVAL_MS;
                continue;
            }
            uint64_t spent = watch.Elapsed();
            if (limited && spent >= limit)
                break;
            // wait for input (or a hang-up, or a Close from another thread)
            int wait = -1;
            if (limited || LineCountersKept) {
                uint64_t left = limited ? limit - spent : VNSERIAL_LINE_CHECK_MS;
                if (LineCountersKept && left > VNSERIAL_LINE_CHECK_MS)
                    left = VNSERIAL_LINE_CHECK_MS;
                wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left;
            }
            TVarnoPollHandle handles[2] = {{hPort, VNPOLL_READ, 0}, {WakeFd, VNPOLL_READ, 0}};
            if (VNRP.PollHandles(handles, 2, wait) < 0)
                break;
        }
        if (result)
            *lenBuffRead = got;
    VNGUARD_END
    if (result && got > 0)
        Fire(VNSERIAL_EVENT_RECEIVED, buffRead, got);
    return result;
}

int TVarnoSerial::Flush(int flag)
{
    if (!flag)
        return 1;
    TVarnoSerialScope lock(this);
    VNGUARD_BEGIN("TVarnoSerial::Flush")
        // only what waits now: a peer that keeps sending cannot hold the caller here
        int64_t left = InputWaiting();
        uint8_t discard[256];
        while (left > 0 && hPort >= 0) {
            uint32_t n = left > (int64_t)sizeof(discard) ? (uint32_t)sizeof(discard) : (uint32_t)left;
            if (!Read(discard, &n, 0, 1) || n == 0)
                break;
            left -= n;
        }
    VNGUARD_END
    return 1;
}
