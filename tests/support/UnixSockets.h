#pragma once
// Counts the unix-domain sockets a process holds: its descriptors whose socket /proc/net/unix
// lists (of the caller's network namespace). For a client of pcscd, its connections to pcscd;
// for pcscd, its listening socket and one per client.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

// -1 when the process cannot be read. State: only the sockets in that state ("03": connected,
// also a connection that waits in a listener's backlog); null: all.
inline int CountUnixSockets(pid_t Pid, const char *State = nullptr)
{
    std::set<std::string> inodes;
    std::ifstream net("/proc/net/unix");
    std::string line;
    std::getline(net, line);  // the heading
    while (std::getline(net, line)) {
        std::istringstream fields(line);
        std::string f[7];
        for (std::string &x : f)
            fields >> x;
        if (!f[6].empty() && (!State || f[5] == State))
            inodes.insert(f[6]);
    }
    std::string folder = "/proc/" + std::to_string(Pid) + "/fd";
    DIR *d = opendir(folder.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char target[128];
        ssize_t len = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len <= 0)
            continue;
        target[len] = 0;
        std::string t(target);
        if (t.compare(0, 8, "socket:[") == 0 && t.size() > 9 && inodes.count(t.substr(8, t.size() - 9)))
            n++;
    }
    closedir(d);
    return n;
}
