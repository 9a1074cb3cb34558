// The system PC/SC library back-end without pcscd: a missing library or entry point, the
// library's limits checked before any call.
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UnixSockets.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

namespace {

// Every one of the 18 operations, with harmless arguments.
std::vector<std::function<uint32_t(TVarnoPCSC_VarnoDLL &)>> AllOperations()
{
    static char names[64];
    static uint8_t buf[64];
    static uint32_t u32;
    static SCARD_READERSTATE_32BITS rs[1] = {};
    static SCARD_IO_REQUEST_32BITS pci = {2, 8};
    return {
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardEstablishContext(2, nullptr, nullptr, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardReleaseContext(1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardIsValidContext(1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardConnect(1, "x", 2, 3, &u32, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardReconnect(1, 2, 3, 0, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardDisconnect(1, 0); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardBeginTransaction(1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardEndTransaction(1, 0); },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof names;
            uint32_t atrLen = sizeof buf;
            return d.SCardStatus(1, names, &u32, nullptr, nullptr, buf, &atrLen);
        },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardGetStatusChange(1, 0, rs, 1); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardControl(1, 0, buf, 1, buf, sizeof buf, &u32); },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof buf;
            return d.SCardTransmit(1, &pci, buf, 5, nullptr, buf, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof names;
            return d.SCardListReaderGroups(1, names, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof names;
            return d.SCardListReaders(1, nullptr, names, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardFreeMemory(1, buf); },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardCancel(1); },
        [](TVarnoPCSC_VarnoDLL &d) {
            u32 = sizeof buf;
            return d.SCardGetAttrib(1, 0x7FFF0003, buf, &u32);
        },
        [](TVarnoPCSC_VarnoDLL &d) { return d.SCardSetAttrib(1, 0x7FFF0003, buf, 1); },
    };
}

}  // namespace

TEST(TVarnoPCSC_VarnoDLL, MissingLibraryAnswers120Everywhere)
{
    TVarnoPCSC_VarnoDLL d("libvarno-no-such-library.so.7");
    auto ops = AllOperations();
    ASSERT_EQ(18u, ops.size());
    for (size_t i = 0; i < ops.size(); i++)
        EXPECT_EQ(120u, ops[i](d)) << "operation " << i;
    EXPECT_EQ(1u, d.HasTriedLoad);
    EXPECT_EQ(0u, d.library.IsLoaded);
    // the failed load is not repeated
    EXPECT_EQ(120u, ops[0](d));
}

TEST(TVarnoPCSC_VarnoDLL, MissingEntryPointsAnswer120)
{
    // a system library that exports none of the PC/SC entry points
    TVarnoPCSC_VarnoDLL d("libc.so.6");
    auto ops = AllOperations();
    for (size_t i = 0; i < ops.size(); i++)
        EXPECT_EQ(120u, ops[i](d)) << "operation " << i;
    EXPECT_EQ(1u, d.library.IsLoaded);
}

TEST(TVarnoPCSC_VarnoDLL, EntryPointsAreThePlainNames)
{
    EXPECT_STREQ("SCardConnect", TVarnoPCSC_VarnoDLL::EntryPointName(TVarnoPCSC_VarnoDLL::EP_Connect));
    EXPECT_STREQ("SCardGetStatusChange",
                 TVarnoPCSC_VarnoDLL::EntryPointName(TVarnoPCSC_VarnoDLL::EP_GetStatusChange));
    EXPECT_STREQ("SCardSetAttrib", TVarnoPCSC_VarnoDLL::EntryPointName(TVarnoPCSC_VarnoDLL::EP_SetAttrib));
    TVarnoPCSC_VarnoDLL d;  // default: the system library, which exports all 18
    EXPECT_STREQ("winscard.dll", d.FileNameDLL.GetTextSafe());
    for (int i = 0; i < TVarnoPCSC_VarnoDLL::EP_Count; i++)
        EXPECT_EQ(1, d.CheckAndLoadFunctionExtern((TVarnoPCSC_VarnoDLL::EntryPoint)i)) << i;
    // another object loads the library for itself and resolves its own entry points
    TVarnoPCSC_VarnoDLL e("libc.so.6");
    EXPECT_EQ(0, e.CheckAndLoadFunctionExtern(TVarnoPCSC_VarnoDLL::EP_Connect));
}

TEST(TVarnoPCSC_VarnoDLL, MoreThanSixteenReaderStatesAreRefused)
{
    TVarnoPCSC_VarnoDLL d;
    SCARD_READERSTATE_32BITS rs[17] = {};
    for (auto &r : rs) {
        r.szReader = "x";
        r.dwEventState = 0x77;
    }
    EXPECT_EQ(0x80100011u, d.SCardGetStatusChange(1, 0, rs, 17));
    EXPECT_EQ(0x77u, rs[16].dwEventState);
}

TEST(TVarnoPCSC_VarnoDLL, MultiplexerLeavesAMissingLibraryClosed)
{
    TVarnoPCSC p;
    ASSERT_EQ(0, p.CreatePCSC("{\"VarnoDLL\":[{\"Name\":\"gone\",\"FileName\":\"libvarno-gone.so.1\"}]}", nullptr));
    uint32_t h = 0;
    ASSERT_EQ(0u, p.SCardEstablishContext(2, nullptr, nullptr, &h));
    EXPECT_EQ(0u, p.GetBackend(0)->OpenCount);
    char *msz = nullptr;
    uint32_t n = VNSC_AUTOALLOCATE;
    EXPECT_EQ(0x8010002Eu, p.SCardListReaders(h, nullptr, reinterpret_cast<char *>(&msz), &n));
}

namespace {

// A listening unix socket at Path (as pcscd's), or -1.
int ListenAt(const std::string &Path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, Path.c_str(), sizeof sa.sun_path - 1);
    if (fd >= 0 && (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 64) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A pcscd that serves no more clients: it listens on its socket and closes every new
// connection at once, as pcscd does past its client limit (--max-thread).
class FullPcscd {
public:
    explicit FullPcscd(const std::string &Path)
    {
        fd_ = ListenAt(Path);
        ok_ = fd_ >= 0;
        // waits in accept itself, so that a connection is closed as soon as it comes (often
        // before the client's first message); shutdown of the listener ends the wait
        if (ok_)
            thread_ = std::thread([this] {
                for (;;) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c < 0) {
                        if (errno == EINTR || errno == ECONNABORTED)
                            continue;
                        return;
                    }
                    close(c);
                    accepted_++;
                }
            });
    }
    ~FullPcscd()
    {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return ok_; }
    int Accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace

// A client that pcscd refuses is answered SCARD_W_SECURITY_VIOLATION and counted, whichever
// way pcsc-lite met the closed connection (its first message refused, or the end of the
// connection read); with no pcscd at all the answer stays SCARD_E_NO_SERVICE, not counted.
TEST(TVarnoPCSC_VarnoDLL, RefusedClientIsToldFromNoPcscd)
{
    VarnoTestEnv env;
    const char *old = std::getenv("PCSCLITE_CSOCK_NAME");
    std::string saved = old ? old : "";
    std::string full = env.Path("full.comm"), none = env.Path("none.comm");
    FullPcscd pcscd(full);
    ASSERT_TRUE(pcscd.Ok());

    // pcsc-lite takes the socket's name once per library instance: one object each, alive
    // together, so each has an instance of its own
    TVarnoPCSC_VarnoDLL refused(nullptr), alone(nullptr);
    setenv("PCSCLITE_CSOCK_NAME", full.c_str(), 1);
    uint64_t before = TVarnoPCSC_VarnoDLL::CountRefusedClients();
    // pcsc-lite meets the closed connection at its first message only now and then (the
    // close must come between its connect and its write): enough tries to meet both ways
    const int tries = 1000;
    for (int i = 0; i < tries; i++) {
        uint32_t h = 0;
        ASSERT_EQ(0x8010006Au, refused.SCardEstablishContext(2, nullptr, nullptr, &h)) << "try " << i;
        EXPECT_EQ(0u, refused.CountOpenContexts());
    }
    EXPECT_EQ(before + tries, TVarnoPCSC_VarnoDLL::CountRefusedClients());
    EXPECT_GE(pcscd.Accepted(), tries);

    setenv("PCSCLITE_CSOCK_NAME", none.c_str(), 1);
    uint32_t h = 0;
    EXPECT_EQ(0x8010001Du, alone.SCardEstablishContext(2, nullptr, nullptr, &h));
    EXPECT_EQ(before + tries, TVarnoPCSC_VarnoDLL::CountRefusedClients());

    if (old)
        setenv("PCSCLITE_CSOCK_NAME", saved.c_str(), 1);
    else
        unsetenv("PCSCLITE_CSOCK_NAME");
}

namespace {

// A pcscd that answers no new client: it listens on its socket and never accepts, as a pcscd
// that has run out of descriptors does (pcsc-lite's connect succeeds on the backlog, and its
// first message waits for an answer that never comes). Closing it resets the waiting
// connections.
class SilentPcscd {
public:
    explicit SilentPcscd(const std::string &Path) : fd_(ListenAt(Path)) {}
    ~SilentPcscd() { Close(); }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool Ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Sets PCSCLITE_CSOCK_NAME for the scope (pcsc-lite reads it once per library instance).
class PcscdSocketName {
public:
    explicit PcscdSocketName(const std::string &Path)
    {
        const char *old = std::getenv("PCSCLITE_CSOCK_NAME");
        had_ = old != nullptr;
        saved_ = old ? old : "";
        setenv("PCSCLITE_CSOCK_NAME", Path.c_str(), 1);
    }
    ~PcscdSocketName()
    {
        if (had_)
            setenv("PCSCLITE_CSOCK_NAME", saved_.c_str(), 1);
        else
            unsetenv("PCSCLITE_CSOCK_NAME");
    }

private:
    bool had_;
    std::string saved_;
};

// Restores the idle-instance settings after a test changed them, and drops what waits.
struct IdleSettings {
    uint32_t keep = TVarnoPCSC_VarnoDLL::IdleKeepMs.load(), most = TVarnoPCSC_VarnoDLL::IdleCopiesMax.load();
    IdleSettings() { TVarnoPCSC_VarnoDLL::DropIdleCopies(); }
    ~IdleSettings()
    {
        TVarnoPCSC_VarnoDLL::IdleKeepMs.store(keep);
        TVarnoPCSC_VarnoDLL::IdleCopiesMax.store(most);
        TVarnoPCSC_VarnoDLL::DropIdleCopies();
    }
};

// Threads of this process now.
int ThreadsNow()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

}  // namespace

// pcscd takes no new client: EstablishContext gives SCARD_E_TIMEOUT once its wait ran out,
// counted once. While pcsc-lite's call still waits, every further EstablishContext of the
// library, of that object or of any other, answers SCARD_E_TIMEOUT at once without a call of
// its own (no second thread, pcscd connection or wait); the object whose call waits leaves
// that instance to the call and takes another; an object destroyed meanwhile hands its
// library instance to the waiting call. Once pcscd's socket closes, the call ends, its
// thread goes and the instance it was handed is unloaded; the objects work again.
TEST(TVarnoPCSC_VarnoDLL, UnansweredEstablishEndsAfterItsWait)
{
    VarnoTestEnv env;
    std::string path = env.Path("silent.comm");
    SilentPcscd pcscd(path);
    ASSERT_TRUE(pcscd.Ok());
    PcscdSocketName name(path);
    uint32_t savedLimit = TVarnoPCSC_VarnoDLL::AnswerLimitMs.load();
    TVarnoPCSC_VarnoDLL::AnswerLimitMs.store(300);

    IdleSettings idle;
    // threads of earlier calls go at once after their call
    TVarnoPCSC_VarnoDLL::IdleKeepMs.store(100);
    ASSERT_TRUE(WaitFor([] { return TVarnoPCSC_VarnoDLL::CountEstablishThreads() == 0; }, 20000));

    uint64_t unanswered = TVarnoPCSC_VarnoDLL::CountUnansweredClients();
    uint64_t refused = TVarnoPCSC_VarnoDLL::CountRefusedClients();
    const uint32_t instances = TVarnoDLL::CountLoadedPrivateInstances();
    const int threads = ThreadsNow();
    const int sockets = CountUnixSockets(getpid());
    {
        auto gone = std::make_unique<TVarnoPCSC_VarnoDLL>(nullptr);
        TVarnoPCSC_VarnoDLL kept(nullptr);
        uint32_t h = 0xABCD;
        EXPECT_EQ(0x8010000Au, gone->SCardEstablishContext(2, nullptr, nullptr, &h));
        EXPECT_EQ(0xABCDu, h);
        EXPECT_EQ(0u, gone->CountOpenContexts());
        EXPECT_EQ(unanswered + 1, TVarnoPCSC_VarnoDLL::CountUnansweredClients());
        EXPECT_EQ(refused, TVarnoPCSC_VarnoDLL::CountRefusedClients()) << "not a refusal of pcscd";
        // the instance that pcsc-lite's call holds is not called again (a call would wait
        // behind that one): the object's other operations are answered at once
        char *list = nullptr;
        uint32_t len = VNSC_AUTOALLOCATE;
        EXPECT_EQ(0x8010001Du, gone->SCardListReaders(0x1234, nullptr, (char *)&list, &len));
        EXPECT_EQ(0x8010001Du, gone->SCardCancel(0x1234));

        // the call still waits inside pcsc-lite: others of the library, and the same object
        // again, are answered at once and make no call of their own
        std::vector<std::unique_ptr<TVarnoPCSC_VarnoDLL>> more;
        for (int i = 0; i < 10; i++) {
            more.emplace_back(new TVarnoPCSC_VarnoDLL(nullptr));
            EXPECT_EQ(0x8010000Au, more.back()->SCardEstablishContext(2, nullptr, nullptr, &h)) << i;
        }
        EXPECT_EQ(0x8010000Au, kept.SCardEstablishContext(2, nullptr, nullptr, &h));
        EXPECT_EQ(0x8010000Au, gone->SCardEstablishContext(2, nullptr, nullptr, &h));
        EXPECT_EQ(unanswered + 1, TVarnoPCSC_VarnoDLL::CountUnansweredClients());
        EXPECT_EQ(sockets + 1, CountUnixSockets(getpid())) << "one pcscd connection waits";
        EXPECT_EQ(threads + 1, ThreadsNow()) << "one thread waits";
        EXPECT_EQ(1u, TVarnoPCSC_VarnoDLL::CountEstablishThreads());
        more.clear();
        // their instances, never used by a call, wait for other sessions
        EXPECT_EQ(10u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
        TVarnoPCSC_VarnoDLL::DropIdleCopies();

        // destroyed while its call waits: returns at once (a release would wait behind that
        // call); the instance of the call stays loaded for the call, not kept for other
        // sessions, and the one its second EstablishContext took, never called, waits for
        // other sessions
        gone.reset();
        EXPECT_EQ(instances + 3, TVarnoDLL::CountLoadedPrivateInstances());
        EXPECT_EQ(1u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
        TVarnoPCSC_VarnoDLL::DropIdleCopies();
        EXPECT_EQ(instances + 2, TVarnoDLL::CountLoadedPrivateInstances());

        // the silent pcscd goes (its waiting connections are reset) and a full one takes its
        // place: the waiting call ends, its thread, connection and instance go, and an
        // object calls its library again, which meets the full pcscd's refusal
        pcscd.Close();
        unlink(path.c_str());
        FullPcscd full(path);
        ASSERT_TRUE(full.Ok());
        int n = -1;
        EXPECT_TRUE(WaitFor([&] { return TVarnoDLL::CountLoadedPrivateInstances() == instances + 1; }, 20000))
            << TVarnoDLL::CountLoadedPrivateInstances();
        // (the full pcscd's own thread is the one more)
        EXPECT_TRUE(WaitFor([&] { return (n = ThreadsNow()) == threads + 1; }, 20000)) << n;
        EXPECT_TRUE(WaitFor([&] { return kept.SCardEstablishContext(2, nullptr, nullptr, &h) == 0x8010006Au; },
                            20000));
        EXPECT_TRUE(WaitFor([&] { return (n = CountUnixSockets(getpid())) <= sockets + 1; }, 20000)) << n;
        EXPECT_EQ(unanswered + 1, TVarnoPCSC_VarnoDLL::CountUnansweredClients());
    }
    // kept's instance waits for the next session
    EXPECT_EQ(1u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    TVarnoPCSC_VarnoDLL::DropIdleCopies();
    EXPECT_EQ(instances, TVarnoDLL::CountLoadedPrivateInstances());
    TVarnoPCSC_VarnoDLL::AnswerLimitMs.store(savedLimit);
}

namespace {

// A pcscd that serves every client on a thread of its own and answers each EstablishContext
// only after DelayMs, as a busy pcscd does: pcsc-lite's version exchange, then its
// EstablishContext and ReleaseContext messages (a header of size and command, then the
// call's record; the answer is the record alone). OneAtATime: it works on one
// EstablishContext at a time, the others wait for it. Counts the EstablishContexts it holds
// at once.
class SlowPcscd {
public:
    SlowPcscd(const std::string &Path, int DelayMs, bool OneAtATime) : delayMs_(DelayMs), oneAtATime_(OneAtATime)
    {
        fd_ = ListenAt(Path);
        if (fd_ >= 0)
            accepter_ = std::thread([this] {
                for (;;) {
                    int c = accept(fd_, nullptr, nullptr);
                    if (c < 0) {
                        if (errno == EINTR || errno == ECONNABORTED)
                            continue;
                        return;
                    }
                    std::lock_guard<std::mutex> g(lock_);
                    clients_.push_back(c);
                    serving_.emplace_back([this, c] { Serve(c); });
                }
            });
    }
    ~SlowPcscd()
    {
        if (fd_ >= 0)
            shutdown(fd_, SHUT_RDWR);
        if (accepter_.joinable())
            accepter_.join();
        {
            std::lock_guard<std::mutex> g(lock_);
            for (int c : clients_)
                shutdown(c, SHUT_RDWR);
        }
        for (std::thread &t : serving_)
            t.join();
        for (int c : clients_)
            close(c);
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    int MostAtOnce() const { return most_.load(); }
    int Established() const { return established_.load(); }

private:
    int fd_ = -1;
    int delayMs_;
    bool oneAtATime_;
    std::mutex lock_, working_;
    std::vector<int> clients_;
    std::vector<std::thread> serving_;
    std::thread accepter_;
    std::atomic<int> now_{0}, most_{0}, established_{0};
    std::atomic<uint32_t> nextContext_{0x100};

    static bool Full(int c, void *p, size_t n)
    {
        for (size_t done = 0; done < n;) {
            ssize_t r = recv(c, (char *)p + done, n - done, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            done += (size_t)r;
        }
        return true;
    }
    void Serve(int c)
    {
        for (;;) {
            uint32_t header[2];  // size, command
            uint32_t rec[16] = {};
            if (!Full(c, header, sizeof header) || header[0] > sizeof rec || !Full(c, rec, header[0]))
                return;
            if (header[1] == 0x01) {  // EstablishContext: dwScope, hContext, rv
                int n = ++now_;
                for (int m = most_.load(); n > m && !most_.compare_exchange_weak(m, n);) {
                }
                {
                    std::unique_lock<std::mutex> one(working_, std::defer_lock);
                    if (oneAtATime_)
                        one.lock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
                }
                now_--;
                rec[1] = nextContext_++;
                rec[2] = 0;
                established_++;
            } else if (header[1] == 0x11) {  // version: major, minor, rv
                rec[2] = 0;
            } else if (header[1] == 0x02) {  // ReleaseContext: hContext, rv
                rec[1] = 0;
            }
            if (send(c, rec, header[0], MSG_NOSIGNAL) != (ssize_t)header[0])
                return;
        }
    }
};

}  // namespace

// A pcscd slow to answer new clients: no EstablishContext times out while pcscd keeps
// answering. One that serves clients side by side: EstablishContexts of many sessions wait
// side by side, each for its own answer, so all are served although one after another they
// would take longer than the limit of each. One that serves them one after another, each
// within the limit: the last answer comes long after the limit, but pcscd was never silent
// for as long as the limit, so none is cut.
TEST(TVarnoPCSC_VarnoDLL, SlowPcscdThatKeepsAnsweringTimesOutNoCall)
{
    struct Case {
        const char *name;
        int calls, delayMs;
        bool oneAtATime;
        uint32_t limitMs;  // below calls * delayMs
    } cases[] = {
        {"side by side", 8, 1500, false, 5000},
        {"one after another", 12, 250, true, 2000},
    };
    IdleSettings idle;
    uint32_t savedLimit = TVarnoPCSC_VarnoDLL::AnswerLimitMs.load();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VarnoTestEnv env;
        std::string path = env.Path("slow.comm");
        SlowPcscd pcscd(path, c.delayMs, c.oneAtATime);
        ASSERT_TRUE(pcscd.Ok());
        PcscdSocketName name(path);
        TVarnoPCSC_VarnoDLL::DropIdleCopies();  // instances read the socket name once
        TVarnoPCSC_VarnoDLL::AnswerLimitMs.store(c.limitMs);
        uint64_t unanswered = TVarnoPCSC_VarnoDLL::CountUnansweredClients();

        std::vector<std::unique_ptr<TVarnoPCSC_VarnoDLL>> objects;
        for (int i = 0; i < c.calls; i++)
            objects.emplace_back(new TVarnoPCSC_VarnoDLL(nullptr));
        std::vector<uint32_t> results(c.calls, 0xFFFFFFFFu), contexts(c.calls, 0);
        std::vector<std::thread> callers;
        for (int i = 0; i < c.calls; i++)
            callers.emplace_back(
                [&, i] { results[i] = objects[i]->SCardEstablishContext(2, nullptr, nullptr, &contexts[i]); });
        for (std::thread &t : callers)
            t.join();
        for (int i = 0; i < c.calls; i++) {
            EXPECT_EQ(0u, results[i]) << i;
            EXPECT_NE(0u, contexts[i]) << i;
            EXPECT_EQ(1u, objects[i]->CountOpenContexts()) << i;
        }
        EXPECT_EQ(c.calls, pcscd.Established());
        EXPECT_GT(pcscd.MostAtOnce(), 1) << "the calls reached pcscd one after another";
        EXPECT_EQ(unanswered, TVarnoPCSC_VarnoDLL::CountUnansweredClients());
        objects.clear();  // contexts released, instances kept for the next sessions
        EXPECT_EQ((uint32_t)c.calls, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    }
    TVarnoPCSC_VarnoDLL::AnswerLimitMs.store(savedLimit);
}

// An ended session's library instance serves the next session of the same library and pcscd
// socket, with no copy or load; another socket name gets an instance of its own (pcsc-lite
// reads the name once per instance). Idle instances beyond the most kept are unloaded at
// once, the others once they waited their time.
TEST(TVarnoPCSC_VarnoDLL, IdleInstancesAreReusedAndTrimmed)
{
    VarnoTestEnv env;
    IdleSettings idle;
    TVarnoPCSC_VarnoDLL::IdleKeepMs.store(600000);
    const uint32_t loaded = TVarnoDLL::CountLoadedPrivateInstances();
    void *first;
    {
        PcscdSocketName name(env.Path("one.comm"));
        uint32_t made = TVarnoDLL::CountPrivateInstances();
        {
            TVarnoPCSC_VarnoDLL a(nullptr);
            EXPECT_NE(0u, a.SCardIsValidContext(1));  // loads the library
            first = a.library.hLibrary;
            ASSERT_NE(nullptr, first);
        }
        EXPECT_EQ(1u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
        EXPECT_EQ(loaded + 1, TVarnoDLL::CountLoadedPrivateInstances());
        {
            TVarnoPCSC_VarnoDLL b("libpcsclite.so.1");  // the same library by its own name
            EXPECT_NE(0u, b.SCardIsValidContext(1));
            EXPECT_EQ(first, b.library.hLibrary);
            EXPECT_EQ(0u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
            EXPECT_EQ(made + 1, TVarnoDLL::CountPrivateInstances()) << "no new copy";
        }
        EXPECT_EQ(1u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    }
    {
        PcscdSocketName name(env.Path("two.comm"));
        TVarnoPCSC_VarnoDLL c(nullptr);
        EXPECT_NE(0u, c.SCardIsValidContext(1));
        EXPECT_NE(first, c.library.hLibrary);
        EXPECT_EQ(1u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    }
    EXPECT_EQ(2u, TVarnoPCSC_VarnoDLL::CountIdleCopies());

    // at most IdleCopiesMax wait
    TVarnoPCSC_VarnoDLL::IdleCopiesMax.store(3);
    {
        std::vector<std::unique_ptr<TVarnoPCSC_VarnoDLL>> many;
        for (int i = 0; i < 5; i++) {
            many.emplace_back(new TVarnoPCSC_VarnoDLL(nullptr));
            EXPECT_NE(0u, many.back()->SCardIsValidContext(1));
        }
    }
    EXPECT_EQ(3u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    EXPECT_EQ(loaded + 3, TVarnoDLL::CountLoadedPrivateInstances());

    // idle ones go once they waited their time, and the thread that unloads them with them
    TVarnoPCSC_VarnoDLL::DropIdleCopies();
    EXPECT_EQ(loaded, TVarnoDLL::CountLoadedPrivateInstances());
    const int threads = ThreadsNow();
    TVarnoPCSC_VarnoDLL::IdleKeepMs.store(200);
    {
        TVarnoPCSC_VarnoDLL d(nullptr);
        EXPECT_NE(0u, d.SCardIsValidContext(1));
    }
    EXPECT_EQ(1u, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    int n = -1;
    // (taken from the idle ones first, then unloaded)
    EXPECT_TRUE(WaitFor(
        [&] {
            return TVarnoPCSC_VarnoDLL::CountIdleCopies() == 0 && TVarnoDLL::CountLoadedPrivateInstances() == loaded;
        },
        20000))
        << TVarnoPCSC_VarnoDLL::CountIdleCopies() << " idle, " << TVarnoDLL::CountLoadedPrivateInstances()
        << " loaded";
    EXPECT_TRUE(WaitFor([&] { return (n = ThreadsNow()) <= threads; }, 20000)) << n << " threads, " << threads
                                                                             << " before";
}

// While the service stops, every session that ends leaves its clean instance loaded, beyond
// IdleCopiesMax and past IdleKeepMs (an unload waits for every other one); once the flag is
// down again the idle instances go as before.
TEST(TVarnoPCSC_VarnoDLL, InstancesOfSessionsEndingAtTheStopStayLoaded)
{
    VarnoTestEnv env;
    PcscdSocketName name(env.Path("none.comm"));  // no pcscd: each call answers at once
    IdleSettings idle;
    TVarnoPCSC_VarnoDLL::IdleCopiesMax.store(2);
    TVarnoPCSC_VarnoDLL::IdleKeepMs.store(50);
    const uint32_t instances = TVarnoDLL::CountLoadedPrivateInstances();
    const uint32_t kSessions = 8;
    {
        std::vector<std::unique_ptr<TVarnoPCSC_VarnoDLL>> sessions;
        for (uint32_t i = 0; i < kSessions; i++) {
            sessions.emplace_back(new TVarnoPCSC_VarnoDLL(nullptr));
            uint32_t h = 0;
            (void)sessions.back()->SCardEstablishContext(2, nullptr, nullptr, &h);
            EXPECT_EQ(0u, sessions.back()->CountOpenContexts());
        }
        ASSERT_EQ(instances + kSessions, TVarnoDLL::CountLoadedPrivateInstances());
        TVarnoPCSC_VarnoDLL::KeepCopiesLoaded.store(true);
        sessions.clear();
    }
    EXPECT_EQ(kSessions, TVarnoPCSC_VarnoDLL::CountIdleCopies());
    // well past IdleKeepMs, none was unloaded
    EXPECT_FALSE(WaitFor([&] { return TVarnoPCSC_VarnoDLL::CountIdleCopies() < kSessions; }, 500));
    EXPECT_EQ(instances + kSessions, TVarnoDLL::CountLoadedPrivateInstances());
    TVarnoPCSC_VarnoDLL::KeepCopiesLoaded.store(false);
    {
        // a later session takes one of them; at its end the pool is over its size, so that
        // instance is unloaded at once
        TVarnoPCSC_VarnoDLL later(nullptr);
        uint32_t h = 0;
        (void)later.SCardEstablishContext(2, nullptr, nullptr, &h);
        EXPECT_EQ(instances + kSessions, TVarnoDLL::CountLoadedPrivateInstances());
    }
    EXPECT_EQ(instances + kSessions - 1, TVarnoDLL::CountLoadedPrivateInstances());
    TVarnoPCSC_VarnoDLL::DropIdleCopies();
    EXPECT_EQ(instances, TVarnoDLL::CountLoadedPrivateInstances());
}
