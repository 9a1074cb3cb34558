// Standard error as the journal's stream: the priority each line carries there, and that
// the lines stay as they are anywhere else (a file, a pipe, a terminal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TVarnoService_Linux.h"
#include "VarnoTestEnv.h"

namespace {

TEST(TVarnoServiceJournal, EachLineGetsItsPriority)
{
    struct Case {
        const char *Line;
        int Previous;
        int Priority;
    };
    const Case cases[] = {
        {"QuonelCCID: cannot start: CCID_Server ...", 6, 3},
        {"QuonelCCID: warning: pcsc-lite cannot reach pcscd", 6, 4},
        {"QuonelCCID: settings in /var/lib/Varno/Registry", 3, 6},
        {"QuonelCCID: stopped", 4, 6},
        {"QuonelCCID: ", 3, 6},
        // a line that does not begin with the program's name goes on with the message above
        {"  {VarnoComunicaServer:[]}", 3, 3},
        {"   ^", 3, 3},
        {"", 4, 4},
        {"Mend the line and start again.", 6, 6},
        {"Other: cannot start: x", 6, 6},
        {"QuonelCCIDx: warning: x", 6, 6},
        {"QuonelCCID:warning: x", 3, 3},
        {"quonelccid: cannot start: x", 6, 6},
        // the kind is the first word after the name, not a word further on
        {"QuonelCCID: server \"S\": warning: x", 3, 6},
        {"QuonelCCID: cannot start", 3, 6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Priority, TVarnoServiceApplication::StderrLinePriority("QuonelCCID", c.Line, std::strlen(c.Line),
                                                                           c.Previous))
            << "\"" << c.Line << "\"";
}

// A program's warnings that do not say "warning:" are warnings by a text they hold; the
// kinds at the start of a line come first, and a line that goes on a message keeps its
// priority whatever it holds.
TEST(TVarnoServiceJournal, WarningsByATextTheyHold)
{
    const char *const warnings[] = {" is not an address of this machine yet", "pcscd refused", nullptr};
    struct Case {
        const char *Line;
        int Previous;
        int Priority;
    };
    const Case cases[] = {
        {"QuonelCCID: server \"S\": 192.0.2.1 is not an address of this machine yet: clients reach it", 6, 4},
        {"QuonelCCID: pcscd refused a new client: its client limit", 6, 4},
        {"QuonelCCID: cannot start: pcscd refused", 6, 3},
        {"QuonelCCID: warning: pcscd refused", 6, 4},
        {"QuonelCCID: server \"S\" listening on 127.0.0.1 port 9001", 4, 6},
        {"  pcscd refused", 6, 6},
        {"  pcscd refused", 3, 3},
        {"Other: pcscd refused", 6, 6},
        {"QuonelCCID: pcscd refuse", 6, 6},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.Priority, TVarnoServiceApplication::StderrLinePriority("QuonelCCID", c.Line, std::strlen(c.Line),
                                                                           c.Previous, warnings))
            << "\"" << c.Line << "\"";
        // without the list, only the kinds at the start count
        int plain = std::strncmp(c.Line, "QuonelCCID: ", 12) != 0 ? c.Previous
                    : std::strstr(c.Line, "cannot start:")      ? 3
                    : std::strstr(c.Line, "warning:")           ? 4
                                                                : 6;
        EXPECT_EQ(plain, TVarnoServiceApplication::StderrLinePriority("QuonelCCID", c.Line, std::strlen(c.Line),
                                                                      c.Previous))
            << "\"" << c.Line << "\"";
    }
}

const std::string kLong(20000, 'x');

// What the program writes: whole lines, a message of three lines in one write, a line in
// two pieces, and a line longer than what is held back for judging, in pieces.
void WriteLines()
{
    std::fprintf(stderr, "QuonelCCID: settings in /x\n");
    std::fprintf(stderr, "QuonelCCID: cannot start: CCID_Server is not valid JSON:\n  {a}\n   ^\n");
    std::fputs("QuonelCCID: warn", stderr);
    std::fputs("ing: w\n", stderr);
    std::fputs("QuonelCCID: ", stderr);
    for (size_t i = 0; i < kLong.size(); i += 1000)
        std::fputs(kLong.substr(i, 1000).c_str(), stderr);
    std::fputs("\n", stderr);
    std::fprintf(stderr, "QuonelCCID: stopped\n");
    std::fflush(stderr);
}

const std::string kPlain = "QuonelCCID: settings in /x\n"
                           "QuonelCCID: cannot start: CCID_Server is not valid JSON:\n  {a}\n   ^\n"
                           "QuonelCCID: warning: w\n"
                           "QuonelCCID: " + kLong + "\n"
                           "QuonelCCID: stopped\n";
const std::string kTagged = "<6>QuonelCCID: settings in /x\n"
                            "<3>QuonelCCID: cannot start: CCID_Server is not valid JSON:\n<3>  {a}\n<3>   ^\n"
                            "<4>QuonelCCID: warning: w\n"
                            "<6>QuonelCCID: " + kLong + "\n"
                            "<6>QuonelCCID: stopped\n";

std::string StatOf(int Fd)
{
    struct stat st;
    if (::fstat(Fd, &st) != 0)
        return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
}

// In a child process: standard error on Fd, JOURNAL_STREAM as Journal names it ("own": the
// stat of Fd; "unset"; anything else as it stands), the lines written. Exit code: what
// TagStderrForJournal returned.
pid_t WriteInChild(int Fd, const std::string &Journal)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::dup2(Fd, STDERR_FILENO) < 0)
        ::_exit(9);
    if (Journal == "unset")
        ::unsetenv("JOURNAL_STREAM");
    else
        ::setenv("JOURNAL_STREAM", Journal == "own" ? StatOf(STDERR_FILENO).c_str() : Journal.c_str(), 1);
    int tagged = TVarnoServiceApplication::TagStderrForJournal("QuonelCCID");
    WriteLines();
    std::exit(tagged);  // exit, not _exit: the stream is flushed and closed as at a program's end
}

TEST(TVarnoServiceJournal, StderrCarriesPrioritiesOnlyWhenItIsTheJournalStream)
{
    VarnoTestEnv env;
    std::string other = env.Path("other");
    ASSERT_TRUE(env.WriteFile("other", "x"));
    struct stat os;
    ASSERT_EQ(0, ::stat(other.c_str(), &os));
    const std::string otherStat = std::to_string((unsigned long long)os.st_dev) + ":" +
                                  std::to_string((unsigned long long)os.st_ino);
    struct Case {
        bool Pipe;
        std::string Journal;
        bool Tagged;
    };
    const Case cases[] = {
        {false, "own", true},      {true, "own", true},       {false, "unset", false}, {true, "unset", false},
        {false, otherStat, false}, {true, otherStat, false},  {false, "", false},      {false, "12", false},
        {false, "a:b", false},     {false, "1:2x", false},
    };
    for (const Case &c : cases) {
        std::string where = std::string(c.Pipe ? "pipe" : "file") + ", JOURNAL_STREAM " + c.Journal;
        std::string got;
        int status = -1;
        if (c.Pipe) {
            int p[2];
            ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
            pid_t pid = WriteInChild(p[1], c.Journal);
            ::close(p[1]);
            char buf[4096];
            for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
                got.append(buf, (size_t)n);
            ::close(p[0]);
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        } else {
            std::string path = env.Path("stderr");
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            pid_t pid = WriteInChild(fd, c.Journal);
            ::close(fd);
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            got = env.ReadFile(path);
        }
        ASSERT_TRUE(WIFEXITED(status)) << where;
        EXPECT_EQ(c.Tagged ? 1 : 0, WEXITSTATUS(status)) << where;
        EXPECT_TRUE(got == (c.Tagged ? kTagged : kPlain)) << where << "\n" << got.substr(0, 400);
    }
}

}  // namespace
