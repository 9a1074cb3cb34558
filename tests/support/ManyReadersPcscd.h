#pragma once
// A pcscd of a test's own serving many virtual readers (vpcd, two slots per entry, no card:
// every reader EMPTY), as pcscd serves them with as many readers plugged. It runs in its own
// network namespace, so the vpcd ports are its own and meet no other test's, and in its own
// mount namespace, where a folder of the test stands for /run/pcscd: its socket is that
// folder's. A program reaches it by running under Launcher(), which gives the program a mount
// namespace where the same folder is /run/pcscd (pcsc-lite's clients and pcscd 1.9.9 take
// the socket's path from there). Needs root, as the fixture's namespaces do.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class ManyReadersPcscd {
public:
    // Count readers (even, at most 16: pcscd's limit), in Dir (made when missing).
    ManyReadersPcscd(const std::string &Dir, int Count) : dir_(Dir), count_(Count)
    {
        ::mkdir(dir_.c_str(), 0755);
        ::mkdir((dir_ + "/run").c_str(), 0755);
        ::mkdir((dir_ + "/conf").c_str(), 0755);
        for (int k = 0; k < count_ / 2; k++) {
            std::ofstream f(dir_ + "/conf/vpcd" + std::to_string(k));
            const int port = 35963 + 2 * k;  // in pcscd's own network namespace
            f << "FRIENDLYNAME \"" << Friendly(k) << "\"\nDEVICENAME /dev/null:" << port
              << "\nLIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID " << port << "\n";
        }
        std::vector<std::string> args = {"unshare", "--net", "--mount", "sh", "-c",
                                         "mount --bind \"$0\"/run /run/pcscd && exec /usr/sbin/pcscd --foreground -c \"$0\"/conf",
                                         dir_};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/pcscd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ManyReadersPcscd()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);  // never left stopped
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        ::unlink((dir_ + "/run/pcscd.comm").c_str());
        ::unlink((dir_ + "/run/pcscd.pid").c_str());
    }
    ManyReadersPcscd(const ManyReadersPcscd &) = delete;
    ManyReadersPcscd &operator=(const ManyReadersPcscd &) = delete;

    // pcscd runs and its socket is there (within TimeoutMs); its readers may still be coming.
    bool Started(int TimeoutMs = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        struct stat st;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (::stat((dir_ + "/run/pcscd.comm").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
                return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // The program that runs a service with this pcscd as its pcscd (ServiceProcess's launcher).
    std::vector<std::string> Launcher() const
    {
        return {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /run/pcscd && exec \"$@\"", dir_ + "/run"};
    }
    // pcsc-lite's name of reader Index (0 .. Count-1), in pcscd's order.
    static std::string ReaderName(int Index)
    {
        return Friendly(Index / 2) + " 00 0" + std::to_string(Index % 2);
    }
    pid_t Pid() const { return pid_; }
    // Its socket, as pcsc-lite's clients outside its namespace reach it.
    std::string Socket() const { return dir_ + "/run/pcscd.comm"; }
    // Ends it at once, as a pcscd that dies does: its socket stays behind.
    void Kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    std::string Log() const
    {
        std::ifstream f(dir_ + "/pcscd.log");
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

private:
    static std::string Friendly(int Entry) { return std::string("Many PCD ") + (char)('A' + Entry); }

    std::string dir_;
    int count_;
    pid_t pid_ = -1;
};
