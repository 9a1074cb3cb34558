#include "VarnoTestEnv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

VarnoTestEnv::VarnoTestEnv() : hadOldRoot_(false)
{
    const char *old = std::getenv("VARNO_ROOT");
    if (old) {
        hadOldRoot_ = true;
        oldRoot_ = old;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varno-test-XXXXXX";
    std::string buf = pattern;
    if (mkdtemp(&buf[0]) == nullptr) {
        std::fprintf(stderr, "VarnoTestEnv: mkdtemp(%s) failed: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    root_ = buf;
    setenv("VARNO_ROOT", root_.c_str(), 1);
}

VarnoTestEnv::~VarnoTestEnv()
{
    if (hadOldRoot_)
        setenv("VARNO_ROOT", oldRoot_.c_str(), 1);
    else
        unsetenv("VARNO_ROOT");
    RemoveTree(root_);
}

std::string VarnoTestEnv::Path(const std::string &relative) const
{
    if (relative.empty())
        return root_;
    if (relative[0] == '/')
        return root_ + relative;
    return root_ + "/" + relative;
}

static std::string Resolve(const VarnoTestEnv &env, const std::string &path)
{
    return (!path.empty() && path[0] == '/') ? path : env.Path(path);
}

bool VarnoTestEnv::WriteFile(const std::string &relative, const std::string &contents) const
{
    std::string full = Path(relative);
    // create every folder level below the root
    for (size_t pos = root_.size() + 1; (pos = full.find('/', pos)) != std::string::npos; pos++) {
        std::string dir = full.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(contents.data(), (std::streamsize)contents.size());
    return (bool)f;
}

std::string VarnoTestEnv::ReadFile(const std::string &path) const
{
    std::ifstream f(Resolve(*this, path), std::ios::binary);
    if (!f)
        return std::string();
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool VarnoTestEnv::Exists(const std::string &path) const
{
    struct stat st;
    return stat(Resolve(*this, path).c_str(), &st) == 0;
}

bool VarnoTestEnv::RemoveTree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        if (d) {
            while (struct dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                RemoveTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        return rmdir(path.c_str()) == 0;
    }
    return unlink(path.c_str()) == 0;
}
