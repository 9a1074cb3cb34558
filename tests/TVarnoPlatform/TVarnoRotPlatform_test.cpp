#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <map>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <atomic>
#include <thread>
#include <unistd.h>

#include "TVarnoBuildInfo.h"
#include "TVarnoFile.h"
#include "TVarnoMemory.h"
#include "TVarnoRotPadroes.h"
#include "VarnoTestEnv.h"

namespace {

bool IsDir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct ProductName {
    const char *saved;
    explicit ProductName(const char *name) : saved(VNRP.myAPP_ProductName) { VNRP.myAPP_ProductName = name; }
    ~ProductName() { VNRP.myAPP_ProductName = saved; }
};

struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
    ~SocketPair()
    {
        if (fd[0] >= 0)
            close(fd[0]);
        if (fd[1] >= 0)
            close(fd[1]);
    }
};

// Fills a socket's send buffer so it is no longer writable.
void FillSendBuffer(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {0};
    while (send(fd, block, sizeof(block), MSG_NOSIGNAL) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Folders

TEST(TVarnoRotPlatformPaths, EveryKindResolvesUnderTheRootAndIsCreated)
{
    VarnoTestEnv env;
    ProductName product("Quonel");
    struct Case {
        int type;
        const char *expected;  // below the root
    } cases[] = {
        {VNPATH_WORK, "/var/lib/Varno/Quonel"},
        {VNPATH_INSTALL, "/opt/Varno/Quonel"},
        {VNPATH_LOG, "/var/lib/Varno/Quonel/Log"},
        {VNPATH_DATAFILE, "/var/lib/Varno/Quonel/DataFile"},
        {VNPATH_DUMP, "/var/lib/Varno/Quonel"},
        {VNPATH_CONFSTORE, "/var/lib/Varno/Quonel"},
        {VNPATH_UPDATE, "/var/lib/Varno/Quonel/Atualizador"},
        {VNPATH_TEMP, "/tmp"},
        {VNPATH_ETC, "/etc/Varno/Quonel"},
        {42, "/var/lib/Varno/Quonel"},
    };
    for (const Case &c : cases) {
        TVarnoMemory path;
        path.AddString("stale");
        EXPECT_EQ(VNE_OK, VNRP.AppGetPath(c.type, &path)) << c.type;
        EXPECT_EQ(env.Root() + c.expected, std::string(path.GetTextSafe())) << c.type;
        EXPECT_TRUE(IsDir(path.GetTextSafe())) << c.type;
    }
    TVarnoMemory sub;
    EXPECT_EQ(VNE_OK, VNRP.AppGetPath(VNPATH_LOG, &sub, "Sessions"));
    EXPECT_EQ(env.Root() + "/var/lib/Varno/Quonel/Log/Sessions", std::string(sub.GetTextSafe()));
    EXPECT_TRUE(IsDir(sub.GetTextSafe()));
    EXPECT_EQ(VNE_INVALID_PARAM, VNRP.AppGetPath(VNPATH_LOG, nullptr));
}

TEST(TVarnoRotPlatformPaths, SecondCallGivesTheSameExistingFolder)
{
    VarnoTestEnv env;
    ProductName product("Quonel");
    TVarnoMemory a, b;
    ASSERT_EQ(VNE_OK, VNRP.AppGetPath(VNPATH_LOG, &a));
    std::string marker = std::string(a.GetTextSafe()) + "/keep.txt";
    FILE *f = fopen(marker.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    ASSERT_EQ(VNE_OK, VNRP.AppGetPath(VNPATH_LOG, &b));
    EXPECT_STREQ(a.GetTextSafe(), b.GetTextSafe());
    EXPECT_EQ(0, access(marker.c_str(), F_OK));  // the folder was not recreated
}

TEST(TVarnoRotPlatformPaths, InstalledPathSettingAndSystemPaths)
{
    VarnoTestEnv env;
    ProductName product("Quonel");
    static std::string configured;
    configured = env.Path("custom/install");
    TVarnoRotPlatform::InstalledPathSource = []() -> const char * { return configured.c_str(); };
    TVarnoMemory path;
    EXPECT_EQ(VNE_OK, VNRP.AppGetPath(VNPATH_INSTALL, &path));
    TVarnoRotPlatform::InstalledPathSource = nullptr;
    EXPECT_EQ(configured, std::string(path.GetTextSafe()));
    EXPECT_TRUE(IsDir(configured));

    EXPECT_EQ(VNE_OK, VNRP.AppGetSystemPath("/etc/systemd/system", &path));
    EXPECT_EQ(env.Root() + "/etc/systemd/system", std::string(path.GetTextSafe()));
    EXPECT_EQ(VNE_INVALID_PARAM, VNRP.AppGetSystemPath(nullptr, &path));
    EXPECT_EQ(env.Root(), std::string(VNRP.GetRootPath()));
}

TEST(TVarnoRotPlatformPaths, WithoutRootFollowsLinuxConventions)
{
    VarnoTestEnv env;  // restores VARNO_ROOT afterwards
    unsetenv("VARNO_ROOT");
    EXPECT_STREQ("", VNRP.GetRootPath());
    TVarnoMemory path;
    EXPECT_EQ(VNE_OK, VNRP.AppGetSystemPath("/etc/systemd/system", &path));
    EXPECT_STREQ("/etc/systemd/system", path.GetTextSafe());
    setenv("TMPDIR", env.Root().c_str(), 1);
    EXPECT_EQ(VNE_OK, VNRP.AppGetPath(VNPATH_TEMP, &path));
    unsetenv("TMPDIR");
    EXPECT_EQ(env.Root(), std::string(path.GetTextSafe()));
}

TEST(TVarnoRotPlatformFiles, CreateAndDelete)
{
    VarnoTestEnv env;
    std::string dir = env.Path("one");
    EXPECT_EQ(1, VNRP.DirectoryCreate(dir.c_str()));
    EXPECT_EQ(0, VNRP.DirectoryCreate(dir.c_str()));  // already there
    EXPECT_EQ(0, VNRP.DirectoryCreate(env.Path("a/b/c").c_str()));  // one level only
    EXPECT_EQ(0, VNRP.DirectoryCreate(nullptr));
    ASSERT_TRUE(env.WriteFile("one/f.txt", "x"));
    EXPECT_EQ(1, VNRP.DeleteFile(env.Path("one/f.txt").c_str()));
    EXPECT_EQ(0, VNRP.DeleteFile(env.Path("one/f.txt").c_str()));
}

// Every target a write may meet through a link: only a regular file, or a missing file in a
// folder of this user, is written; anything else is left as it was, at once (a FIFO is
// never waited on), with the reason.
TEST(TVarnoRotPlatformFiles, WritesThroughLinksOnlyToRegularFiles)
{
    VarnoTestEnv env;
    ASSERT_TRUE(env.WriteFile("regular", "old"));
    ASSERT_EQ(0, mkfifo(env.Path("fifo").c_str(), 0600));
    ASSERT_EQ(0, mkdir(env.Path("folder").c_str(), 0700));
    ASSERT_EQ(0, mkdir(env.Path("theirs").c_str(), 0755));
    bool device = mknod(env.Path("device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", env.Path("socket").c_str());
    ASSERT_EQ(0, bind(sock, (sockaddr *)&sa, sizeof sa));
    bool otherUser = geteuid() == 0 && chown(env.Path("theirs").c_str(), 65534, 65534) == 0;
    // a link of another user in a folder every user shares (sticky), to a file of this user
    ASSERT_EQ(0, mkdir(env.Path("shared").c_str(), 0700));
    ASSERT_EQ(0, chmod(env.Path("shared").c_str(), 01777));
    ASSERT_TRUE(env.WriteFile("victim", "old"));
    ASSERT_EQ(0, symlink(env.Path("victim").c_str(), env.Path("shared/theirs-link").c_str()));
    bool theirLink = otherUser && lchown(env.Path("shared/theirs-link").c_str(), 65534, 65534) == 0;
    // existing files where another user could rename them away or put their own in their place
    ASSERT_TRUE(env.WriteFile("theirs/file", "old"));
    ASSERT_EQ(0, mkdir(env.Path("open").c_str(), 0700));
    ASSERT_EQ(0, chmod(env.Path("open").c_str(), 0777));
    ASSERT_TRUE(env.WriteFile("open/file", "old"));
    ASSERT_TRUE(env.WriteFile("shared/mine", "old"));
    ASSERT_TRUE(env.WriteFile("shared/their-file", "old"));
    bool theirFile = otherUser && chown(env.Path("shared/their-file").c_str(), 65534, 65534) == 0;
    struct Case {
        const char *Target;
        int Err;  // 0: written
        bool Run;
    } cases[] = {
        {"regular", 0, true},    {"missing", 0, true},     {"fifo", ENODEV, true},
        {"folder", EISDIR, true}, {"socket", ENODEV, true}, {"device", ENODEV, device},
        {"theirs/missing", EACCES, otherUser},   {"shared/theirs-link", EACCES, theirLink},
        {"theirs/file", EACCES, otherUser},      {"open/file", EACCES, true},
        {"shared/mine", 0, true},                {"shared/their-file", EACCES, theirFile},
    };
    for (const Case &c : cases) {
        if (!c.Run)
            continue;
        SCOPED_TRACE(c.Target);
        std::string link = env.Path(std::string("link-") + std::to_string(&c - cases));
        ASSERT_EQ(0, symlink(env.Path(c.Target).c_str(), link.c_str()));
        struct stat before {};
        lstat(env.Path(c.Target).c_str(), &before);
        EXPECT_EQ(c.Err, TVarnoRotPlatform::ReplaceFile(link.c_str(), "new", 3, 0600));
        int fd = TVarnoRotPlatform::OpenForWriting(link.c_str(), 1, 0600);
        EXPECT_EQ(c.Err == 0, fd >= 0);
        if (fd >= 0)
            close(fd);
        struct stat linkAfter {}, after {};
        ASSERT_EQ(0, lstat(link.c_str(), &linkAfter));
        EXPECT_TRUE(S_ISLNK(linkAfter.st_mode)) << "the link was replaced";
        if (c.Err == 0) {
            EXPECT_EQ("new", env.ReadFile(c.Target));
        } else if (lstat(env.Path(c.Target).c_str(), &after) == 0) {
            EXPECT_EQ(before.st_mode, after.st_mode);
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_rdev, after.st_rdev);
        } else {
            EXPECT_EQ(EACCES, c.Err) << "a missing file was made in another user's folder";
        }
    }
    EXPECT_EQ("old", env.ReadFile("victim")) << "written through another user's link";
    close(sock);
}

// Every file and link below Folder with its contents (a link: where it leads).
std::map<std::string, std::string> Files(const std::string &Folder)
{
    std::map<std::string, std::string> out;
    DIR *dir = opendir(Folder.c_str());
    if (!dir)
        return out;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name, path = Folder + "/" + name;
        struct stat st;
        if (name == "." || name == ".." || lstat(path.c_str(), &st) != 0)
            continue;
        char text[4096] = "";
        if (S_ISLNK(st.st_mode)) {
            ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
            text[n > 0 ? n : 0] = 0;
        } else if (S_ISREG(st.st_mode)) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : 0;
            text[n > 0 ? n : 0] = 0;
            if (fd >= 0)
                close(fd);
        }
        out[name] = std::to_string(st.st_mode) + " " + text;
    }
    closedir(dir);
    return out;
}

// A store whose values file is the administrator's link into a folder of root's ("conf")
// that stands in a folder of another user ("theirs"): that user can swap "conf" with a link
// of theirs ("swap") to a folder only root can write. Root-only folder, its contents.
struct SwappedFolder {
    VarnoTestEnv &Env;
    std::string Link, Conf, Swap;
    explicit SwappedFolder(VarnoTestEnv &E)
        : Env(E), Link(E.Path("store/values.reg")), Conf(E.Path("theirs/conf")), Swap(E.Path("theirs/swap"))
    {
    }
    bool Make()
    {
        return Env.WriteFile("rootonly/values.reg", "root's own\n") && chmod(Env.Path("rootonly").c_str(), 0700) == 0 &&
               Env.WriteFile("theirs/conf/values.reg", "the store\n") && chmod(Conf.c_str(), 0755) == 0 &&
               chmod(Env.Path("theirs").c_str(), 0755) == 0 && chown(Env.Path("theirs").c_str(), 65534, 65534) == 0 &&
               symlink(Env.Path("rootonly").c_str(), Swap.c_str()) == 0 &&
               lchown(Swap.c_str(), 65534, 65534) == 0 && Env.WriteFile("store/keep", "") &&
               symlink((Conf + "/values.reg").c_str(), Link.c_str()) == 0;
    }
    bool Exchange() { return renameat2(AT_FDCWD, Conf.c_str(), AT_FDCWD, Swap.c_str(), RENAME_EXCHANGE) == 0; }
};

// Another user swaps the folder a write leads to with a link to a root-only folder, as
// fast as they can, while writes run: each write lands in the folder that its check opened
// (or is refused, when the check met the link), never in the root-only folder.
TEST(TVarnoRotPlatformFiles, AFolderSwappedDuringWritesIsNeverWrittenThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a folder of another user)";
    VarnoTestEnv env;
    SwappedFolder f(env);
    ASSERT_TRUE(f.Make());
    std::map<std::string, std::string> before = Files(env.Path("rootonly"));
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop.load())
            swaps += f.Exchange();
    });
    int written = 0, refused = 0;
    for (int i = 0; i < 4000 && (written < 200 || swaps.load() < 200); i++) {
        std::string text = "round " + std::to_string(i) + "\n";
        int rc = i % 2 ? TVarnoRotPlatform::ReplaceFile(f.Link.c_str(), text.data(), text.size(), 0600) : -1;
        if (rc == -1) {
            int fd = TVarnoRotPlatform::OpenForWriting(f.Link.c_str(), 1, 0600);
            rc = fd >= 0 ? 0 : errno;
            if (fd >= 0) {
                EXPECT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
                close(fd);
            }
        }
        EXPECT_TRUE(rc == 0 || rc == EACCES) << rc;
        written += rc == 0;
        refused += rc == EACCES;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ("", [&] {
        std::string changed;
        for (const auto &e : Files(env.Path("rootonly")))
            if (before[e.first] != e.second)
                changed += e.first + ": " + e.second + "\n";
        return changed;
    }()) << "written in the root-only folder";
    EXPECT_LT(0, written);
    EXPECT_LT(0, swaps.load());
    std::printf("%d writes, %d refused, %d swaps\n", written, refused, swaps.load());
}

// The same swap made at the worst moment, once: after the write's folder was opened and
// checked, before anything is made in it. The write lands in the folder it checked (now
// under the other name), and what it made there is all it made.
TEST(TVarnoRotPlatformFiles, AFolderSwappedAfterItsCheckIsNotWrittenThrough)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (a folder of another user)";
    VarnoTestEnv env;
    static SwappedFolder *swapped = nullptr;
    SwappedFolder f(env);
    ASSERT_TRUE(f.Make());
    std::map<std::string, std::string> before = Files(env.Path("rootonly"));
    swapped = &f;
    static int hooked = 0;
    hooked = 0;
    TVarnoRotPlatform::FolderCheckedHook = [](const char *) { hooked += swapped->Exchange(); };
    int replaced = TVarnoRotPlatform::ReplaceFile(f.Link.c_str(), "replaced\n", 9, 0600);
    TVarnoRotPlatform::FolderCheckedHook = nullptr;
    EXPECT_EQ(1, hooked);
    EXPECT_EQ(0, replaced);
    // the folder checked now stands as "swap": the write is there, and nothing else
    EXPECT_EQ("replaced\n", env.ReadFile(f.Swap + "/values.reg"));
    EXPECT_EQ(1u, Files(f.Swap).size());
    ASSERT_TRUE(f.Exchange());  // back: the folder is "conf" again
    TVarnoRotPlatform::FolderCheckedHook = [](const char *) { hooked += swapped->Exchange(); };
    int fd = TVarnoRotPlatform::OpenForWriting(f.Link.c_str(), 1, 0600);
    TVarnoRotPlatform::FolderCheckedHook = nullptr;
    ASSERT_LE(0, fd);
    EXPECT_EQ(7, write(fd, "added\n", 6) + 1);
    close(fd);
    EXPECT_EQ(2, hooked);
    EXPECT_EQ("replaced\nadded\n", env.ReadFile(f.Swap + "/values.reg"));
    EXPECT_TRUE(before == Files(env.Path("rootonly"))) << "written in the root-only folder";
}

// A folder made for this user alone is 0700 and its own; a name already taken (a folder, a
// file, a link to a folder of this user) is refused, never used.
TEST(TVarnoRotPlatformFiles, MakeOwnFolderTakesOnlyANewName)
{
    VarnoTestEnv env;
    ASSERT_EQ(0, mkdir(env.Path("taken").c_str(), 0700));
    ASSERT_TRUE(env.WriteFile("file", "x"));
    ASSERT_EQ(0, symlink(env.Path("taken").c_str(), env.Path("link").c_str()));
    ASSERT_EQ(0, symlink(env.Path("nowhere").c_str(), env.Path("dangling").c_str()));
    EXPECT_EQ(0, TVarnoRotPlatform::MakeOwnFolder(env.Path("new").c_str()));
    struct stat st;
    ASSERT_EQ(0, lstat(env.Path("new").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
    for (const char *name : {"taken", "file", "link", "dangling", "new"})
        EXPECT_EQ(EEXIST, TVarnoRotPlatform::MakeOwnFolder(env.Path(name).c_str())) << name;
    EXPECT_FALSE(env.Exists("nowhere"));
    EXPECT_EQ(ENOENT, TVarnoRotPlatform::MakeOwnFolder(env.Path("a/b").c_str()));
}

// A walk down a folder's path follows a link only where no other user can change it, and
// (strict) passes only folders no other user can write; it names what stopped it and the
// levels that are not there.
TEST(TVarnoRotPlatformFiles, WalkFolderFollowsNoLinkAnotherUserCanChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (another user's links and folders)";
    VarnoTestEnv env;
    ASSERT_EQ(0, mkdir(env.Path("shared").c_str(), 0700));
    ASSERT_EQ(0, chmod(env.Path("shared").c_str(), 01777));
    ASSERT_EQ(0, mkdir(env.Path("target").c_str(), 0755));
    ASSERT_EQ(0, mkdir(env.Path("shared/theirs").c_str(), 0755));
    ASSERT_EQ(0, chown(env.Path("shared/theirs").c_str(), 65534, 65534));
    ASSERT_EQ(0, symlink(env.Path("target").c_str(), env.Path("shared/their-link").c_str()));
    ASSERT_EQ(0, lchown(env.Path("shared/their-link").c_str(), 65534, 65534));
    ASSERT_EQ(0, symlink(env.Path("target").c_str(), env.Path("shared/admin-link").c_str()));
    ASSERT_EQ(0, symlink("nowhere/deeper", env.Path("shared/dangling").c_str()));
    struct Case {
        const char *Path;
        int Strict;
        int Reached;
        int Refused;
        std::string Bad, Where;                  // what stopped it; else the folder reached
        std::vector<std::string> Missing;
        bool MissingFromLink;
    } cases[] = {
        {"target", 1, 1, VNWALK_OK, "", env.Path("target"), {}, false},
        {"target/a/b", 1, 1, VNWALK_OK, "", env.Path("target"), {"a", "b"}, false},
        {"shared/admin-link/a", 1, 1, VNWALK_OK, "", env.Path("target"), {"a"}, false},
        {"shared/their-link/a", 0, 0, VNWALK_FOREIGN_LINK, env.Path("shared/their-link"), "", {}, false},
        {"shared/theirs", 0, 1, VNWALK_OK, "", env.Path("shared/theirs"), {}, false},
        {"shared/theirs", 1, 0, VNWALK_OPEN_FOLDER, env.Path("shared/theirs"), "", {}, false},
        {"shared", 1, 0, VNWALK_OPEN_FOLDER, env.Path("shared"), "", {}, false},
        {"shared/new", 1, 1, VNWALK_OK, "", env.Path("shared"), {"new"}, false},
        {"shared/dangling", 1, 1, VNWALK_OK, "", env.Path("shared"), {"nowhere", "deeper"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Path) + (c.Strict ? " (strict)" : ""));
        TVarnoFolderWalk walk;
        EXPECT_EQ(c.Reached, TVarnoRotPlatform::WalkFolder(env.Path(c.Path).c_str(), c.Strict, walk));
        EXPECT_EQ(c.Refused, walk.Refused);
        EXPECT_EQ(c.Bad, walk.Bad);
        if (c.Reached) {
            EXPECT_LE(0, walk.Fd);
            EXPECT_EQ(c.Where, walk.Reached);
            EXPECT_EQ(c.Missing, walk.Missing);
            EXPECT_EQ(c.MissingFromLink, walk.MissingFromLink);
        } else {
            EXPECT_EQ(-1, walk.Fd);
        }
        if (c.Refused == VNWALK_FOREIGN_LINK) {
            EXPECT_EQ("nobody", walk.Owner);
            EXPECT_EQ(env.Path("shared"), walk.Holder);
            EXPECT_EQ(01777u, walk.HolderMode);
        }
        TVarnoRotPlatform::CloseFolder(walk.Fd);
    }
}

// A relative folder is checked from the working folder: one in a folder every user can
// write is refused, naming that folder, as its absolute form is.
TEST(TVarnoRotPlatformFiles, FolderIsOwnTakesARelativeFolderFromTheWorkingFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (the folders above the test's are root's)";
    VarnoTestEnv env;
    ASSERT_EQ(0, mkdir(env.Path("open").c_str(), 0700));
    ASSERT_EQ(0, chmod(env.Path("open").c_str(), 0777));
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(env.Path("open").c_str()));
    char bad[PATH_MAX] = "", owner[64] = "";
    uint32_t mode = 0;
    int own = TVarnoRotPlatform::FolderIsOwn("q", "q", bad, sizeof bad, owner, sizeof owner, &mode);
    int absolute = TVarnoRotPlatform::FolderIsOwn(env.Path("open/q").c_str(), env.Path("open/q").c_str(), nullptr, 0,
                                                  nullptr, 0, nullptr);
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, absolute);
    EXPECT_EQ(0, own);
    EXPECT_EQ(env.Path("open"), bad);
    EXPECT_EQ(0777u, mode);
}

// What a killed ReplaceFile left next to the file, and next to the file its link leads to,
// goes; a file of another name, a name of the writer's form that is a hard link to a file
// elsewhere (a writer's own file has one name), and the temporary file of a write still
// under way (its lock held), stay. A write that runs beside the clean-ups loses nothing: a
// clean-up may take its temporary file in the moment before its lock, and it makes another.
TEST(TVarnoRotPlatformFiles, RemoveAbandonedTempsLeavesWritesUnderWay)
{
    VarnoTestEnv env;
    ASSERT_TRUE(env.WriteFile("far/target.txt", "x"));
    ASSERT_EQ(0, symlink(env.Path("far/target.txt").c_str(), env.Path("name.txt").c_str()));
    const char *gone[] = {".name.txt.varno-tmp-a1B2c3", "far/.target.txt.varno-tmp-ZZZZZZ"};
    // without the mark, a name of six letters or digits may be anyone's (".name.txt.old123")
    const char *kept[] = {".name.txt.keep",  "name.txt.a1B2c3", ".other.txt.varno-tmp-a1B2c3",
                          "far/.target.txt.varno-tmp-a1B2c", ".name.txt.a1B2c3", ".name.txt.old123"};
    for (const char *f : gone)
        ASSERT_TRUE(env.WriteFile(f, "half"));
    for (const char *f : kept)
        ASSERT_TRUE(env.WriteFile(f, "mine"));
    ASSERT_TRUE(env.WriteFile("elsewhere", "linked"));
    ASSERT_EQ(0, link(env.Path("elsewhere").c_str(), env.Path(".name.txt.varno-tmp-hard00").c_str()));
    ASSERT_EQ(0, link(env.Path("elsewhere").c_str(), env.Path("far/.target.txt.varno-tmp-hard00").c_str()));
    ASSERT_TRUE(env.WriteFile(".name.txt.varno-tmp-busy00", "writing"));
    int held = open(env.Path(".name.txt.varno-tmp-busy00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, held);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    // a write that runs beside the clean-up is not disturbed
    std::thread writer([&] {
        for (int i = 0; i < 200; i++)
            EXPECT_EQ(0, TVarnoRotPlatform::ReplaceFile(env.Path("name.txt").c_str(), "y", 1, 0600));
    });
    int removed = 0;
    for (int i = 0; i < 200; i++)
        removed += TVarnoRotPlatform::RemoveAbandonedTemps(env.Path("name.txt").c_str());
    writer.join();
    // at least the abandoned ones (a writer's file taken before its lock counts as well)
    EXPECT_LE((int)(sizeof gone / sizeof gone[0]), removed);
    close(held);
    for (const char *f : gone)
        EXPECT_FALSE(env.Exists(f)) << f;
    for (const char *f : kept)
        EXPECT_EQ("mine", env.ReadFile(f)) << f;
    EXPECT_EQ("writing", env.ReadFile(".name.txt.varno-tmp-busy00"));
    EXPECT_EQ("y", env.ReadFile("far/target.txt"));
    for (const char *f : {".name.txt.varno-tmp-hard00", "far/.target.txt.varno-tmp-hard00"})
        EXPECT_EQ("linked", env.ReadFile(f)) << f;
    struct stat st;
    ASSERT_EQ(0, stat(env.Path("elsewhere").c_str(), &st));
    EXPECT_EQ(3u, st.st_nlink);
    // nothing else is left or taken: the two files, the link, and what was kept
    std::map<std::string, std::string> far = Files(env.Path("far"));
    EXPECT_EQ(3u, far.size());
}

TEST(TVarnoRotPlatformFiles, ErrorMessages)
{
    EXPECT_STREQ("0x00000002: No such file or directory", VNRP.GetErrorMessage(2));
    EXPECT_STREQ("0x0001869F", VNRP.GetErrorMessage(99999));
    errno = EACCES;
    EXPECT_STREQ("0x0000000D: Permission denied", VNRP.GetLastErrorMessage());
}

TEST(TVarnoRotPlatformFiles, UpdateInfoFileOnTextFileKeepsVersionFields)
{
    VarnoTestEnv env;
    ASSERT_TRUE(env.WriteFile("logs/app.log", "hello\n"));
    std::string file = env.Path("logs/app.log");
    TVarnoFileInfo info;
    info.FileVersion.AddString("9.9.9");
    ASSERT_EQ(1, VNRP.UpdateInfoFile(file.c_str(), &info));
    EXPECT_EQ(file, std::string(info.FileName.GetTextSafe()));
    EXPECT_STREQ("app.log", info.FileNamePart.GetTextSafe());
    EXPECT_TRUE(S_ISREG(info.Attributes));
    EXPECT_GE(info.LastWriteTime.Year, 2024);
    EXPECT_STREQ("9.9.9", info.FileVersion.GetTextSafe());
    EXPECT_EQ(0, info.IsApplication);

    EXPECT_EQ(0, VNRP.UpdateInfoFile(env.Path("missing").c_str(), &info));
    EXPECT_EQ(0, VNRP.UpdateInfoFile(nullptr, &info));
    EXPECT_EQ(0, VNRP.UpdateInfoFile(file.c_str(), nullptr));
}

TEST(TVarnoRotPlatformFiles, ExecutableAndLibraryFacts)
{
    const char *self = VNRP.myAPP_InstanceFileName(1);
    ASSERT_NE(nullptr, self);
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    EXPECT_STREQ(buf, self);
    EXPECT_STREQ(strrchr(buf, '/') + 1, VNRP.myAPP_InstanceFileName(0));

    char expected[32];
    snprintf(expected, sizeof(expected), "%d.%d.%d", VARNO_VERSION_MAJOR, VARNO_VERSION_MINOR,
             VARNO_VERSION_PATCH);
    EXPECT_STREQ(expected, VNRP.GetAppVersion_FileName(self));
    EXPECT_STREQ("Unknow", VNRP.GetAppVersion_FileName("/nonexistent/file"));
    EXPECT_STREQ("Unknow", VNRP.GetAppVersion_FileName(nullptr));

    TVarnoFileInfo info;
    ASSERT_EQ(1, VNRP.UpdateInfoFile(self, &info));
    EXPECT_EQ(1, info.IsApplication);
    EXPECT_EQ(0, info.IsLibrary);
    EXPECT_EQ(64, info.BinaryWidth);
    EXPECT_STREQ(expected, info.FileVersion.GetTextSafe());

    const char *lib = "/usr/lib/x86_64-linux-gnu/libpcsclite.so.1";
    if (access(lib, R_OK) == 0) {
        TVarnoFileInfo li;
        ASSERT_EQ(1, VNRP.UpdateInfoFile(lib, &li));
        EXPECT_EQ(1, li.IsLibrary);
        EXPECT_EQ(0, li.IsApplication);
        EXPECT_EQ(1u, strspn(VNRP.GetAppVersion_FileName(lib), "0123456789"));
    }
}

// ---------------------------------------------------------------------------------------
// Socket wait

TEST(TVarnoRotPlatformWait, TimeOutAndReadyAreToldApart)
{
    SocketPair sp;
    int a = sp.fd[0], b = sp.fd[1];
    EXPECT_EQ(0, VNRP.WaitHandle(a, -1, -1, 0, 0));   // poll only
    uint64_t t0 = VNRP.GetTickCount();
    EXPECT_EQ(0, VNRP.WaitHandle(a, -1, -1, 0, 80));  // limit runs out
    EXPECT_GE(VNRP.GetTickCount() - t0, 70u);
    ASSERT_EQ(1, write(b, "x", 1));
    EXPECT_EQ(a, VNRP.WaitHandle(a, -1, -1, 0, 80));
    int h = -5;
    EXPECT_EQ(1, VNRP.WaitHandleReady(a, -1, -1, 1, 0, &h));
    EXPECT_EQ(a, h);
    EXPECT_EQ(b, VNRP.WaitHandle(-1, -1, b, 0, 0));  // writable
}

TEST(TVarnoRotPlatformWait, OrderAndNoLimit)
{
    SocketPair p1, p2;
    ASSERT_EQ(1, write(p1.fd[1], "x", 1));
    ASSERT_EQ(1, write(p2.fd[1], "y", 1));
    EXPECT_EQ(p1.fd[0], VNRP.WaitHandle(p1.fd[0], p2.fd[0], -1, 1, 0));
    EXPECT_EQ(p2.fd[0], VNRP.WaitHandle(p2.fd[0], p1.fd[0], -1, 1, 0));

    // A send socket that cannot take more data is not ready; the receive socket wins.
    SocketPair p3;
    FillSendBuffer(p3.fd[0]);
    EXPECT_EQ(0, VNRP.WaitHandle(-1, -1, p3.fd[0], 0, 50));
    EXPECT_EQ(p1.fd[0], VNRP.WaitHandle(-1, p1.fd[0], p3.fd[0], 0, 50));

    // Both limits negative: waits until something is ready.
    SocketPair p4;
    std::thread writer([&] {
        usleep(60 * 1000);
        ASSERT_EQ(1, write(p4.fd[1], "z", 1));
    });
    EXPECT_EQ(p4.fd[0], VNRP.WaitHandle(p4.fd[0], -1, -1, -1, -1));
    writer.join();

    // A peer that closed wakes the reader (the read then reports the end).
    SocketPair p5;
    close(p5.fd[1]);
    p5.fd[1] = -1;
    EXPECT_EQ(p5.fd[0], VNRP.WaitHandle(p5.fd[0], -1, -1, 1, 0));
}

TEST(TVarnoRotPlatformWait, FailuresAndHighDescriptors)
{
    EXPECT_EQ(-1, VNRP.WaitHandle(-1, -1, -1, 0, 10));  // nothing to wait on
    int h = 7;
    EXPECT_EQ(-1, VNRP.WaitHandleReady(-1, -1, -1, 0, 10, &h));
    EXPECT_EQ(-1, h);

    SocketPair sp;
    int closedFd = dup(sp.fd[0]);
    close(closedFd);
    EXPECT_EQ(-1, VNRP.WaitHandle(closedFd, -1, -1, 0, 10));

    // Descriptors above 1024 work (no fd_set limit).
    int high = fcntl(sp.fd[0], F_DUPFD, 1500);
    if (high < 0)
        GTEST_SKIP() << "descriptor limit below 1500";
    ASSERT_EQ(1, write(sp.fd[1], "x", 1));
    EXPECT_EQ(high, VNRP.WaitHandle(high, -1, -1, 1, 0));
    close(high);
}

TEST(TVarnoRotPlatformWait, PollHandleTellsReadyHangUpAndInvalid)
{
    SocketPair sp;
    EXPECT_EQ(0, TVarnoRotPlatform::PollHandle(sp.fd[0], VNPOLL_READ, 0));
    EXPECT_EQ(VNPOLL_WRITE, TVarnoRotPlatform::PollHandle(sp.fd[0], VNPOLL_WRITE, 0));
    ASSERT_EQ(1, write(sp.fd[1], "x", 1));
    EXPECT_EQ(VNPOLL_READ, TVarnoRotPlatform::PollHandle(sp.fd[0], VNPOLL_READ, 0));

    // A closed peer shows on a wait for writing too, without reading.
    close(sp.fd[1]);
    sp.fd[1] = -1;
    int r = TVarnoRotPlatform::PollHandle(sp.fd[0], VNPOLL_WRITE, 0);
    EXPECT_TRUE(r > 0 && (r & VNPOLL_HUP)) << r;

    int closedFd = dup(sp.fd[0]);
    close(closedFd);
    EXPECT_EQ(VNPOLL_INVALID, TVarnoRotPlatform::PollHandle(closedFd, VNPOLL_READ, 0));

    TVarnoPollHandle many[VNPOLL_MAX_HANDLES + 1] = {};
    EXPECT_EQ(-1, TVarnoRotPlatform::PollHandles(many, VNPOLL_MAX_HANDLES + 1, 0));
    EXPECT_EQ(-1, TVarnoRotPlatform::PollHandles(nullptr, 1, 0));
}

// ---------------------------------------------------------------------------------------
// Name resolution, ids, time

TEST(TVarnoRotPlatformNet, ResolvesNames)
{
    char ip[16] = {0};
    EXPECT_EQ(1, VNRP.IP_GetHostByname("127.0.0.1", ip));
    EXPECT_STREQ("127.0.0.1", ip);
    memset(ip, 0, sizeof(ip));
    EXPECT_EQ(1, VNRP.IP_GetHostByname("localhost", ip));
    EXPECT_STREQ("127.0.0.1", ip);
    EXPECT_EQ(1, VNRP.IP_GetHostByname("10.1.2.3", nullptr));
    EXPECT_EQ(0, VNRP.IP_GetHostByname("no-such-host.invalid", ip));
    EXPECT_EQ(0, VNRP.IP_GetHostByname(nullptr, ip));
    EXPECT_EQ(0, VNRP.IP_GetHostByname("::1", ip));  // not IPv4
}

TEST(TVarnoRotPlatformIds, ThreadProcessTickAndSleep)
{
    EXPECT_EQ((uint64_t)getpid(), VNRP.GetProcessId());
    uint64_t mine = VNRP.GetThreadId();
    uint64_t other = 0;
    std::thread t([&] { other = VNRP.GetThreadId(); });
    t.join();
    EXPECT_NE(0u, mine);
    EXPECT_NE(mine, other);
    uint64_t t0 = VNRP.GetTickCount();
    VNRP.Sleep(30);
    uint64_t t1 = VNRP.GetTickCount();
    EXPECT_GE(t1 - t0, 29u);
    EXPECT_LT(t1 - t0, 5000u);
}

// ---------------------------------------------------------------------------------------
// Machine facts

TEST(TVarnoRotPlatformFacts, NamesAndVersion)
{
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    ASSERT_NE(nullptr, VNRP.myPC_HostName());
    EXPECT_STREQ(host, VNRP.myPC_HostName());
    EXPECT_EQ(VNRP.myPC_HostName(), VNRP.myPC_HostName());  // cached

    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(nullptr, VNRP.myPC_UserName());
    if (pw) {
        EXPECT_STREQ(pw->pw_name, VNRP.myPC_UserName());
    }
    ASSERT_NE(nullptr, VNRP.myPC_WorkGroup());

    const char *os = VNRP.myPC_Version_OS();
    ASSERT_NE(nullptr, os);
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    EXPECT_NE(nullptr, strstr(os, u.release)) << os;
    EXPECT_NE(nullptr, strstr(os, " / ")) << os;
    printf("host=[%s] user=[%s] workgroup=[%s] os=[%s]\n", VNRP.myPC_HostName(),
           VNRP.myPC_UserName(), VNRP.myPC_WorkGroup(), os);
}

TEST(TVarnoRotPlatformFacts, DiskAndProcessor)
{
    TVarnoDiskInfo disk;
    memset(&disk, 'x', sizeof(disk));
    int rc = VNRP.myPC_GetDiskInfo(0, &disk);
    if (rc == 1) {
        // each text ends inside its field (empty where sysfs has nothing)
        EXPECT_LT(strlen(disk.Product), 100u);
        EXPECT_LT(strlen(disk.Vendor), 100u);
        EXPECT_LT(strlen(disk.SerialNumber), 100u);
        printf("disk: product=[%s] vendor=[%s] serial=[%s]\n", disk.Product, disk.Vendor,
               disk.SerialNumber);
    }
    EXPECT_EQ(0, VNRP.myPC_GetDiskInfo(100000, &disk));
    EXPECT_EQ(0, VNRP.myPC_GetDiskInfo(0, nullptr));

    TVarnoCPUInfo cpu;
    memset(&cpu, 'x', sizeof(cpu));
    ASSERT_EQ(1, VNRP.myPC_GetCPUInfo(0, &cpu));
    EXPECT_LT(strlen(cpu.Name), 100u);
    EXPECT_LT(strlen(cpu.Identifier), 100u);
#if defined(__x86_64__)
    EXPECT_GT(strlen(cpu.Name), 0u);
    unsigned fam = 0, model = 0, step = 0;
    const char *f = strstr(cpu.Identifier, "Family ");
    ASSERT_NE(nullptr, f) << cpu.Identifier;
    EXPECT_EQ(3, sscanf(f, "Family %u Model %u Stepping %u", &fam, &model, &step));
    EXPECT_GT(fam, 0u);
#endif
    printf("cpu: name=[%s] identifier=[%s]\n", cpu.Name, cpu.Identifier);
    EXPECT_EQ(0, VNRP.myPC_GetCPUInfo(0, nullptr));
}

TEST(TVarnoRotPlatformFacts, SysLogWrite)
{
    EXPECT_EQ(0, VNRP.SysLogWrite(nullptr));
    EXPECT_EQ(1, VNRP.SysLogWrite("QuonelCCID test: %s %n is text, not a format"));
}
