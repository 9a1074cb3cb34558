#pragma once
// A numbered serial port (termios): opened at 1200, 9600 or 115200 bit/s with 8 data bits,
// no parity, one stop bit and no byte translation; whole buffers written, reads with a time
// limit, a test for waiting input, and dropping of waiting input. A read or write failure
// and any line error the driver reports close the port; the owner sees it through
// IsOpened (or event 1) and opens it again.
//
// Port numbers: port n (1 to 255) is the device ttyS<n-1>. It is looked up first in the
// "dev" folder under the data root (VARNO_ROOT), then in /dev: <root>/dev/ttyS3 (a link to
// any terminal device, such as /dev/ttyUSB0 or a pseudo-terminal) stands in for port 4.
//
// Every operation holds the object's mutex for its whole run (re-entrant). Close called
// from another thread ends a Read that waits for data at once.
#include <atomic>
#include <cstdint>
#include "TVarnoDefs.h"
#include "TVarnoThread.h"

class TVarnoMemory;
class TVarnoSerial;
class TVarnoSerialScope;

// Events told to OnEvent: (serial, event, data, count).
#define VNSERIAL_EVENT_OPENED   0  // (null, 0)
#define VNSERIAL_EVENT_CLOSED   1  // (null, 0)
#define VNSERIAL_EVENT_SENT     2  // (the buffer written, bytes written)
#define VNSERIAL_EVENT_RECEIVED 3  // (the buffer read into, bytes read)

// Time limits: a write that makes no progress for this long fails (and closes the port);
// after the first bytes of a read, a pause this long ends it.
#define VNSERIAL_WRITE_TIMEOUT_MS  2000
#define VNSERIAL_READ_INTERVAL_MS  10
// A driver's error counters do not wake a waiting read: with a driver that keeps them, a
// read looks at them at least this often while it waits.
#define VNSERIAL_LINE_CHECK_MS     100

// Line error bits reported with a closing line error.
#define VNSERIAL_ERR_RXOVER   0x01  // input buffer overflow
#define VNSERIAL_ERR_OVERRUN  0x02  // hardware overrun
#define VNSERIAL_ERR_PARITY   0x04
#define VNSERIAL_ERR_FRAME    0x08
#define VNSERIAL_ERR_BREAK    0x10

typedef int (*TVarnoSerialOnEvent)(TVarnoSerial *Serial, int Event, void *Data, uint32_t Count);

// The driver's running counts of line errors.
struct TVarnoSerialLineCounters {
    uint32_t Frame;
    uint32_t Overrun;
    uint32_t Parity;
    uint32_t Break;
    uint32_t BufOverrun;
};
// Reads the counters of an open port: 1 read, 0 the driver keeps none (a pseudo-terminal
// has none), -1 the query failed.
typedef int (*TVarnoSerialLineCountersFunc)(int fd, TVarnoSerialLineCounters *Counters);

class TVarnoSerial {
public:
    int hPort;                       // open descriptor; -1 when closed
    TVarnoMutex mutex;               // held by every operation (re-entrant)
    TVarnoSerialOnEvent OnEvent;     // null after construction
    void *OnEventData;               // free for the owner of the callback
    TVarnoSerialLineCounters LineBase;  // counters seen last; rises are line errors
    int LineCountersKept;            // the driver of the open port keeps error counters
    int WakeFd;                      // signalled by Close to end a waiting Read
    std::atomic<int> CloseRequests;  // Close calls waiting for the mutex

    // Where line error counters come from: the driver's (TIOCGICOUNT) unless a test
    // stands in for a driver that reports errors. Set before ports are in use.
    static TVarnoSerialLineCountersFunc LineCountersSource;

    TVarnoSerial();
    ~TVarnoSerial();
    TVarnoSerial(const TVarnoSerial &) = delete;
    TVarnoSerial &operator=(const TVarnoSerial &) = delete;

    int IsOpened();
    // The device path of port portNumber (see above); 0 for port 0 or a null RetName.
    static int GetPortName(uint8_t portNumber, TVarnoMemory *RetName);
    // baudRate 1200 or 9600 as given, anything else 115200. 0 when the port is already open
    // (it stays open) or cannot be opened or configured.
    int Open(uint8_t portNumber, int baudRate);
    // 1 when a port was open (event 1 fires), else 0.
    int Close();
    // Writes every byte: 1, or 0 (and the port closed) when the device fails or accepts
    // nothing for VNSERIAL_WRITE_TIMEOUT_MS.
    int Write(const void *buffSend, uint32_t lenBuffSend);
    // Reads up to *lenBuffRead bytes; the limit iSeg s + iMsSeg ms applies when both are 0
    // or more (else no limit) until the first bytes arrive, then a 10 ms pause ends the
    // read. 1 with *lenBuffRead = bytes read once any arrived; 0 (*lenBuffRead unchanged)
    // when none did.
    int Read(void *buffRead, uint32_t *lenBuffRead, int iSeg, int iMsSeg);
    // 1 when input is waiting. A line error or a device that went away closes the port (0).
    int HasDataToRead();
    // With a non-zero flag, reads and discards the input waiting at the call; always 1.
    int Flush(int flag);

private:
    friend class TVarnoSerialScope;
    // Error lines of the running operation, logged once the port's mutex is released (the
    // logger's own locks are never taken under it).
    struct PendingLine {
        uint32_t Level;
        const char *Func;
        char Text[320];
    };
    int LockDepth;                   // nesting of the running operation
    int PendingCount;
    PendingLine Pending[4];

    void Note(uint32_t level, const char *func, const char *fmt, ...) VN_PRINTF(4, 5);
    void Fire(int event, void *data, uint32_t count);
    // Bytes waiting in the input queue, or -1 when the port failed (then closed).
    int64_t InputWaiting();
};
