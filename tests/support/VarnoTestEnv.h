#pragma once
// A fresh temporary VARNO_ROOT for a test: the constructor creates a new folder under the
// system's temporary folder and points VARNO_ROOT at it (every folder of the system then
// lives below it); the destructor restores the previous VARNO_ROOT and removes the folder
// with everything in it.
//
//   TEST(Foo, Bar) {
//       VarnoTestEnv env;                       // VARNO_ROOT=/tmp/varno-test-XXXXXX
//       std::string p = env.Path("var/lib");    // <root>/var/lib
//       ...
//   }
//
// Use one at a time per process (VARNO_ROOT is process-wide).
#include <string>

class VarnoTestEnv {
public:
    VarnoTestEnv();
    ~VarnoTestEnv();
    VarnoTestEnv(const VarnoTestEnv &) = delete;
    VarnoTestEnv &operator=(const VarnoTestEnv &) = delete;

    // The root folder (absolute, no trailing "/").
    const std::string &Root() const { return root_; }
    // Root() + "/" + relative.
    std::string Path(const std::string &relative) const;
    // Writes a file below the root (creating its folders); true on success.
    bool WriteFile(const std::string &relative, const std::string &contents) const;
    // Reads a whole file (absolute path, or relative to the root); empty when missing.
    std::string ReadFile(const std::string &path) const;
    // True when the path (absolute, or relative to the root) exists.
    bool Exists(const std::string &path) const;

    // Removes a folder tree; true when it is gone afterwards.
    static bool RemoveTree(const std::string &path);

private:
    std::string root_;
    std::string oldRoot_;
    bool hadOldRoot_;
};
