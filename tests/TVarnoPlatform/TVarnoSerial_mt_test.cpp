#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SerialPty.h"
#include "TVarnoDebug.h"
#include "TVarnoMemory.h"
#include "TVarnoSerial_Linux.h"
#include "MemoryLog.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// CPU time of the calling thread in milliseconds.
long long ThreadCpuMs()
{
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return (long long)ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000 +
           (long long)ru.ru_stime.tv_sec * 1000 + ru.ru_stime.tv_usec / 1000;
}

struct EventLog {
    std::vector<int> events;
    uint64_t sent = 0, received = 0;
    static int Record(TVarnoSerial *s, int event, void *, uint32_t count)
    {
        EventLog *self = static_cast<EventLog *>(s->OnEventData);
        self->events.push_back(event);
        if (event == VNSERIAL_EVENT_SENT)
            self->sent += count;
        if (event == VNSERIAL_EVENT_RECEIVED)
            self->received += count;
        return 0;
    }
    void Attach(TVarnoSerial &s)
    {
        s.OnEvent = Record;
        s.OnEventData = this;
    }
};

using LineLog = MemoryLog;

struct SerialPort : ::testing::Test {
    VarnoTestEnv env;
    SerialPty pty{env, 4};
    EventLog log;  // outlives the port, which tells it of its last close
    TVarnoSerial serial;
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        log.Attach(serial);
    }
    // Bytes the terminal side holds for its readers (a write on the other side reaches it a
    // moment later, on the kernel's own time).
    int InputWaiting()
    {
        int n = -1;
        return ioctl(pty.Slave, FIONREAD, &n) == 0 ? n : -1;
    }
};

}  // namespace

TEST(TVarnoSerialName, PortNumbersMapToTtyS)
{
    TVarnoMemory name;
    EXPECT_EQ(0, TVarnoSerial::GetPortName(0, &name));
    EXPECT_EQ(0, TVarnoSerial::GetPortName(1, nullptr));
    {
        VarnoTestEnv env;
        ASSERT_EQ(1, TVarnoSerial::GetPortName(1, &name));
        EXPECT_STREQ("/dev/ttyS0", name.GetTextSafe());  // nothing under the root
        ASSERT_EQ(1, TVarnoSerial::GetPortName(10, &name));
        EXPECT_STREQ("/dev/ttyS9", name.GetTextSafe());
        ASSERT_EQ(1, TVarnoSerial::GetPortName(255, &name));
        EXPECT_STREQ("/dev/ttyS254", name.GetTextSafe());
        // a device (even a dangling link) under the root's dev folder takes the port
        ASSERT_TRUE(env.WriteFile("dev/placeholder", ""));
        ASSERT_EQ(0, symlink("/nonexistent/tty", env.Path("dev/ttyS9").c_str()));
        ASSERT_EQ(1, TVarnoSerial::GetPortName(10, &name));
        EXPECT_EQ(env.Path("dev/ttyS9"), name.GetTextSafe());
    }
}

TEST_F(SerialPort, OpenSetsSpeedAndRawFraming)
{
    struct Case {
        int baud;
        speed_t speed;
    } cases[] = {{115200, B115200}, {19200, B115200}, {9600, B9600}, {1200, B1200}, {0, B115200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        log.events.clear();
        ASSERT_EQ(1, serial.Open(4, c.baud));
        EXPECT_EQ(1, serial.IsOpened());
        EXPECT_EQ(c.speed, pty.Speed());
        struct termios tio;
        ASSERT_EQ(0, tcgetattr(pty.Slave, &tio));
        EXPECT_EQ((tcflag_t)CS8, tio.c_cflag & CSIZE);
        EXPECT_EQ(0u, tio.c_cflag & (PARENB | CSTOPB));
        EXPECT_EQ(0u, tio.c_lflag & (ECHO | ICANON));
        EXPECT_EQ(0u, tio.c_oflag & OPOST);
        EXPECT_EQ(1, serial.Close());
        EXPECT_EQ(0, serial.IsOpened());
        EXPECT_EQ((std::vector<int>{VNSERIAL_EVENT_OPENED, VNSERIAL_EVENT_CLOSED}), log.events);
    }
    // closing a closed port does nothing
    EXPECT_EQ(0, serial.Close());
    EXPECT_EQ(2u, log.events.size());
}

TEST_F(SerialPort, OpenFailures)
{
    LineLog lines;
    // no device behind the name
    ASSERT_EQ(0, symlink("/nonexistent/tty", env.Path("dev/ttyS5").c_str()));
    EXPECT_EQ(0, serial.Open(6, 115200));
    EXPECT_EQ(0, serial.IsOpened());
    EXPECT_TRUE(log.events.empty());
    EXPECT_TRUE(lines.Has("Falha na CreateFileA, portNumber=[6] GetLastError=[2]")) << lines.Text();
    // port 0 names no device
    EXPECT_EQ(0, serial.Open(0, 115200));
    EXPECT_TRUE(lines.Has("Falha na CreateFileA, portNumber=[0]")) << lines.Text();
    EXPECT_TRUE(log.events.empty());

    // a file that is no terminal opens but cannot be configured: released again
    ASSERT_TRUE(env.WriteFile("dev/ttyS6", "not a terminal"));
    EXPECT_EQ(0, serial.Open(7, 115200));
    EXPECT_EQ(0, serial.IsOpened());
    EXPECT_TRUE(lines.Has("Falha na GetCommState, portNumber=[7] GetLastError=[25]")) << lines.Text();
    EXPECT_EQ((std::vector<int>{VNSERIAL_EVENT_CLOSED}), log.events);

    // the port is not shared: a second object cannot open it while the first holds it
    log.events.clear();
    ASSERT_EQ(1, serial.Open(4, 115200));
    TVarnoSerial other;
    EXPECT_EQ(0, other.Open(4, 115200));
    EXPECT_EQ(0, other.IsOpened());
    // opening an open port fails and leaves it open
    EXPECT_EQ(0, serial.Open(4, 9600));
    EXPECT_EQ(1, serial.IsOpened());
    EXPECT_EQ(B115200, pty.Speed());
    serial.Close();
    EXPECT_EQ(1, other.Open(4, 115200));
}

TEST_F(SerialPort, ClosedPortAndBadArguments)
{
    LineLog lines;
    uint8_t buf[8] = {1, 2, 3};
    uint32_t len = sizeof(buf);
    EXPECT_EQ(0, serial.Write(buf, 3));
    EXPECT_TRUE(lines.Has("Serial não aberta")) << lines.Text();
    EXPECT_EQ(0, serial.Read(buf, &len, 0, 10));
    EXPECT_TRUE(lines.Has("Serial Nao Aberta")) << lines.Text();
    EXPECT_EQ(sizeof(buf), len);
    EXPECT_EQ(0, serial.HasDataToRead());
    EXPECT_EQ(1, serial.Flush(1));

    ASSERT_EQ(1, serial.Open(4, 115200));
    EXPECT_EQ(0, serial.Write(buf, 0));
    EXPECT_TRUE(lines.Has("Parametros invalidos, buffSend=[")) << lines.Text();
    EXPECT_TRUE(lines.Has("lenBuffSend=[0]")) << lines.Text();
    EXPECT_EQ(0, serial.Write(nullptr, 3));
    EXPECT_EQ(0, serial.Read(nullptr, &len, 0, 10));
    EXPECT_EQ(0, serial.Read(buf, nullptr, 0, 10));
    EXPECT_TRUE(lines.Has("Parametro invalido, lenBuffRead=[")) << lines.Text();
    // argument errors leave the port open
    EXPECT_EQ(1, serial.IsOpened());
}

TEST_F(SerialPort, WriteReachesTheOtherEnd)
{
    ASSERT_EQ(1, serial.Open(4, 115200));
    std::string text = "line one\nline two\r\n";
    text.push_back('\0');
    text += "\x01\xff";
    ASSERT_EQ(1, serial.Write(text.data(), (uint32_t)text.size()));
    EXPECT_EQ(text, pty.Receive(text.size(), 2000));
    EXPECT_EQ(text.size(), log.sent);
    // a large buffer goes out whole while the other end reads
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)('a' + i % 26);
    std::string got;
    std::thread reader([&] { got = pty.Receive(big.size(), 10000); });
    EXPECT_EQ(1, serial.Write(big.data(), (uint32_t)big.size()));
    reader.join();
    EXPECT_EQ(big, got);
}

TEST_F(SerialPort, ReadTiming)
{
    ASSERT_EQ(1, serial.Open(4, 115200));
    uint8_t buf[8];

    // nothing arrives: 0 after the limit, the count unchanged, and no busy waiting
    uint32_t len = 8;
    auto t0 = Clock::now();
    long long cpu0 = ThreadCpuMs();
    EXPECT_EQ(0, serial.Read(buf, &len, 0, 500));
    long long spent = MsSince(t0), cpu = ThreadCpuMs() - cpu0;
    EXPECT_EQ(8u, len);
    EXPECT_GE(spent, 490);
    EXPECT_LT(spent, 500 + 4500);  // the limit, with room for a busy machine
    EXPECT_LT(cpu, 100) << "the wait spun on the processor";
    EXPECT_EQ(1, serial.IsOpened());

    // 3 of 8 bytes, then a pause: the read ends shortly after the last byte
    ASSERT_TRUE(pty.Send("abc"));
    len = 8;
    t0 = Clock::now();
    EXPECT_EQ(1, serial.Read(buf, &len, 5, 0));
    spent = MsSince(t0);
    EXPECT_EQ(3u, len);
    EXPECT_EQ("abc", std::string((char *)buf, 3));
    EXPECT_GE(spent, VNSERIAL_READ_INTERVAL_MS - 1);
    EXPECT_LT(spent, 3000);  // well before the read's own 5 s
    EXPECT_EQ(3u, log.received);

    // exactly the wanted count ends the read at once
    ASSERT_TRUE(pty.Send("12345678"));
    ASSERT_TRUE(WaitFor([&] { return InputWaiting() == 8; }, 10000)) << InputWaiting();
    len = 4;
    EXPECT_EQ(1, serial.Read(buf, &len, 0, 500));
    EXPECT_EQ(4u, len);
    len = 8;
    EXPECT_EQ(1, serial.Read(buf, &len, 0, 500));
    EXPECT_EQ(4u, len);
    EXPECT_EQ("5678", std::string((char *)buf, 4));

    // bytes that come in pieces closer than the pause join one read
    std::thread writer([&] {
        for (int i = 0; i < 4; i++) {
            pty.Send(std::string(1, (char)('w' + i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    len = 8;
    EXPECT_EQ(1, serial.Read(buf, &len, 2, 0));
    writer.join();
    EXPECT_GE(len, 1u);
}

TEST_F(SerialPort, ReadWithoutLimitWaitsForDataOrHangUp)
{
    ASSERT_EQ(1, serial.Open(4, 115200));
    uint8_t buf[4];
    uint32_t len = 2;
    auto t0 = Clock::now();  // before the writer starts: its pause is then all inside the wait
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.Send("hi");
    });
    long long cpu0 = ThreadCpuMs();
    EXPECT_EQ(1, serial.Read(buf, &len, -1, -1));
    writer.join();
    EXPECT_GE(MsSince(t0), 100);
    EXPECT_LT(ThreadCpuMs() - cpu0, 100);
    EXPECT_EQ(2u, len);

    // the other end goes away while the read waits: the port closes, the read returns 0
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.CloseMaster();
    });
    len = 4;
    log.events.clear();
    EXPECT_EQ(0, serial.Read(buf, &len, -1, 0));
    closer.join();
    EXPECT_EQ(4u, len);
    EXPECT_EQ(0, serial.IsOpened());
    EXPECT_EQ((std::vector<int>{VNSERIAL_EVENT_CLOSED}), log.events);
}

TEST_F(SerialPort, CloseFromAnotherThreadEndsAWaitingRead)
{
    ASSERT_EQ(1, serial.Open(4, 115200));
    std::atomic<int> result{-1};
    auto t0 = Clock::now();
    std::thread reader([&] {
        uint8_t buf[4];
        uint32_t len = 4;
        result = serial.Read(buf, &len, -1, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, serial.Close());
    reader.join();
    EXPECT_EQ(0, result.load());
    EXPECT_LT(MsSince(t0), 3000);
    EXPECT_EQ(0, serial.IsOpened());
    // the object opens again afterwards and reads normally
    ASSERT_EQ(1, serial.Open(4, 115200));
    ASSERT_TRUE(pty.Send("z"));
    uint8_t b;
    uint32_t len = 1;
    EXPECT_EQ(1, serial.Read(&b, &len, 1, 0));
    EXPECT_EQ('z', b);
}

namespace {
std::atomic<uint32_t> fakeFrame{0};
std::atomic<uint32_t> fakeOverrun{0};
int FakeCounters(int, TVarnoSerialLineCounters *c)
{
    c->Frame = fakeFrame;
    c->Overrun = fakeOverrun;
    c->Parity = c->Break = c->BufOverrun = 0;
    return 1;
}
}  // namespace

TEST_F(SerialPort, LineErrorClosesThePort)
{
    LineLog lines;
    TVarnoSerialLineCountersFunc saved = TVarnoSerial::LineCountersSource;
    TVarnoSerial::LineCountersSource = FakeCounters;
    fakeFrame = 5;  // counts from before the open are no errors
    fakeOverrun = 0;
    ASSERT_EQ(1, serial.Open(4, 115200));
    ASSERT_TRUE(pty.Send("ok"));
    EXPECT_TRUE(WaitFor([&] { return serial.HasDataToRead() == 1; }, 10000));

    // a framing error while a read waits for its first byte
    uint8_t buf[8];
    uint32_t len = 8;
    ASSERT_EQ(1, serial.Read(buf, &len, 0, 100));  // takes "ok"
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fakeFrame = 6;
        fakeOverrun = 1;
    });
    len = 8;
    auto t0 = Clock::now();
    EXPECT_EQ(0, serial.Read(buf, &len, 2, 0));
    later.join();
    EXPECT_LT(MsSince(t0), 1500);
    EXPECT_EQ(8u, len);
    EXPECT_EQ(0, serial.IsOpened());
    EXPECT_TRUE(lines.Has("Erro na ClearCommError result=[1] retErrors=[10]")) << lines.Text();
    TVarnoSerial::LineCountersSource = saved;
}

TEST_F(SerialPort, PseudoTerminalReportsNoLineErrors)
{
    // the driver's own counters: a pseudo-terminal keeps none, which is no error
    ASSERT_EQ(1, serial.Open(4, 115200));
    ASSERT_TRUE(pty.Send("x"));
    EXPECT_TRUE(WaitFor([&] { return serial.HasDataToRead() == 1; }, 10000));
    EXPECT_EQ(1, serial.IsOpened());
}

TEST_F(SerialPort, WriteThatMakesNoProgressFailsAndCloses)
{
    LineLog lines;
    ASSERT_EQ(1, serial.Open(4, 115200));
    // nobody reads the other end: the terminal's buffers fill and the write stalls
    std::string big(4 << 20, 'q');
    auto t0 = Clock::now();
    EXPECT_EQ(0, serial.Write(big.data(), (uint32_t)big.size()));
    long long spent = MsSince(t0);
    EXPECT_GE(spent, VNSERIAL_WRITE_TIMEOUT_MS - 50);
    EXPECT_LT(spent, VNSERIAL_WRITE_TIMEOUT_MS + 3000);
    EXPECT_EQ(0, serial.IsOpened());
    EXPECT_TRUE(lines.Has("Falha na WriteFile, GetLastErrorMessage=[")) << lines.Text();
    EXPECT_TRUE(lines.Has("lenBuffSend=[4194304]")) << lines.Text();
    EXPECT_EQ(0u, log.sent);
    EXPECT_EQ(VNSERIAL_EVENT_CLOSED, log.events.back());

    // the other end gone: a write fails at once
    ASSERT_EQ(1, serial.Open(4, 115200));
    pty.CloseMaster();
    t0 = Clock::now();
    EXPECT_EQ(0, serial.Write("abc", 3));
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_EQ(0, serial.IsOpened());
}

TEST_F(SerialPort, FlushDropsWaitingInput)
{
    ASSERT_EQ(1, serial.Open(4, 115200));
    ASSERT_TRUE(pty.Send(std::string(1000, 'f')));
    ASSERT_TRUE(WaitFor([&] { return InputWaiting() == 1000; }, 10000)) << InputWaiting();
    EXPECT_EQ(1, serial.Flush(0));
    EXPECT_EQ(1, serial.HasDataToRead());
    EXPECT_EQ(0u, log.received);
    EXPECT_EQ(1, serial.Flush(1));
    EXPECT_EQ(0, serial.HasDataToRead());
    EXPECT_EQ(1000u, log.received);
    EXPECT_EQ(1, serial.IsOpened());

    // a peer that never stops sending does not hold Flush
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        char chunk[64];
        memset(chunk, 'c', sizeof(chunk));
        while (!stop) {
            if (write(pty.Master, chunk, sizeof(chunk)) < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    EXPECT_EQ(1, serial.Flush(1));
    EXPECT_LT(MsSince(t0), 1000);
    stop = true;
    chatter.join();
}
