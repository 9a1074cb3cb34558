#pragma once
// A pseudo-terminal standing in for serial port PortNumber: the terminal side is linked as
// <VARNO_ROOT>/dev/ttyS<PortNumber-1>, where the serial class looks first, and the test
// talks to the port through the other side (Master).
//
//   VarnoTestEnv env;
//   SerialPty pty(env, 4);            // port 4 -> <root>/dev/ttyS3 -> /dev/pts/N
//   serial.Open(4, 115200);
//   pty.Send("abc");                  // the port receives "abc"
//   std::string got = pty.Receive(3, 1000);
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "VarnoTestEnv.h"

class SerialPty {
public:
    int Master = -1;
    int Slave = -1;        // kept open so the terminal side exists while the test runs
    std::string SlaveName;

    SerialPty(const VarnoTestEnv &env, int portNumber)
    {
        char name[128] = "";
        if (openpty(&Master, &Slave, name, nullptr, nullptr) != 0)
            return;
        SlaveName = name;
        struct termios tio;
        if (tcgetattr(Master, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(Master, TCSANOW, &tio);
        }
        fcntl(Master, F_SETFL, fcntl(Master, F_GETFL) | O_NONBLOCK);
        mkdir(env.Path("dev").c_str(), 0755);
        std::string link = env.Path("dev/ttyS" + std::to_string(portNumber - 1));
        unlink(link.c_str());
        if (symlink(SlaveName.c_str(), link.c_str()) != 0)
            SlaveName.clear();
    }
    ~SerialPty()
    {
        CloseMaster();
        if (Slave >= 0)
            close(Slave);
    }
    SerialPty(const SerialPty &) = delete;
    SerialPty &operator=(const SerialPty &) = delete;

    bool Ok() const { return Master >= 0 && !SlaveName.empty(); }

    void CloseMaster()
    {
        if (Master >= 0)
            close(Master);
        Master = -1;
    }

    // Writes all of text to the port's input.
    bool Send(const std::string &text)
    {
        size_t done = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = write(Master, text.data() + done, text.size() - done);
            if (n > 0) {
                done += (size_t)n;
            } else {
                struct pollfd p = {Master, POLLOUT, 0};
                poll(&p, 1, 50);
            }
        }
        return done == text.size();
    }

    // Reads what the port sent until count bytes arrived or waitMs passed.
    std::string Receive(size_t count, int waitMs)
    {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        char buf[4096];
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(Master, buf, sizeof(buf) < count - out.size() ? sizeof(buf) : count - out.size());
            if (n > 0) {
                out.append(buf, (size_t)n);
            } else {
                struct pollfd p = {Master, POLLIN, 0};
                poll(&p, 1, 20);
            }
        }
        return out;
    }

    // Output speed the port's terminal side is set to.
    speed_t Speed() const
    {
        struct termios tio;
        return tcgetattr(Slave, &tio) == 0 ? cfgetospeed(&tio) : (speed_t)0;
    }
};
