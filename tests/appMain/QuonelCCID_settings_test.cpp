// What the service program does with settings and files a user wrote by hand: a value of
// the wrong type, a key written twice, a huge value, CR LF line ends, settings that name
// something that is not there, customisation and language files it cannot use, and the
// clock of its log. Each test runs the built program with its own VARNO_ROOT and checks
// what it says on standard error and that the user's files keep every byte.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "CustomizeFile.h"
#include "ServiceProcess.h"
#include "SilentDNS.h"
#include "VarnoTestEnv.h"
#include "WaitFor.h"

namespace {

const std::string kStore = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/";
const std::string kGroupFile = kStore + "QuonelCCID/values.reg";
const std::string kLogFile = kStore + "Log/values.reg";
const std::string kGeneralFile = kStore + "values.reg";
const std::string kLanguageFile = "etc/Varno/Quonel/Quonel.Language";
const std::string kLogOutput = "var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log";

using ServiceProcess::Quoted;

using ServiceProcess::ServerJSON;

const char *const kPCSC = "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}";

std::string GroupFile(const std::string &Server, const std::string &PCSC = kPCSC, const std::string &More = "")
{
    return "\"CCID_PCSC\"=" + Quoted(PCSC) + "\n\"CCID_Server\"=" + Quoted(Server) + "\n" + More;
}

size_t Count(const std::string &Text, const std::string &Part)
{
    size_t n = 0;
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1))
        n++;
    return n;
}

// A file the user wrote, and what the refused start must say about it.
struct Refusal {
    const char *Title;
    std::string File;     // relative path of the file
    std::string Text;     // its bytes
    std::string Message;  // what follows "QuonelCCID: cannot start: " ("@" stands for the file's path)
    // the file stays byte for byte as written; else it starts with what was written (the
    // keys it lacks may be added)
    bool Exact = true;
    int Runs = 2;  // starts in a row
    // when not 0: the most times a start may open the file (each load reads it at most once)
    int MaxOpens = 0;
};

// Counts the opens of the files named Name in Folder from construction on (the kernel's
// inotify events). The kernel merges an event with the same one still unread before it:
// EachOpen watches the closes too, so that no two opens in a row are merged.
class OpenCounter {
public:
    OpenCounter(const std::string &Folder, const std::string &Name, bool EachOpen = false) : name_(Name)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            watch_ = inotify_add_watch(fd_, Folder.c_str(), IN_OPEN | (EachOpen ? IN_CLOSE : 0));
    }
    ~OpenCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Ready() const { return fd_ >= 0 && watch_ >= 0; }
    // The opens seen so far (the events wait in the kernel's queue until read).
    int Count()
    {
        alignas(struct inotify_event) char buf[64 * 1024];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (char *p = buf; p < buf + n;) {
                auto *ev = reinterpret_cast<struct inotify_event *>(p);
                if ((ev->mask & IN_OPEN) && ev->len && name_ == ev->name)
                    count_++;
                if (ev->mask & IN_Q_OVERFLOW)
                    count_ = INT_MAX / 2;  // lost events: never taken for few opens
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    int watch_ = -1;
    int count_ = 0;
    std::string name_;
};

// True when Text holds a control character other than the line break (a terminal or the
// journal would act on it).
bool HasControlBytes(const std::string &Text)
{
    for (size_t i = 0; i < Text.size(); i++) {
        unsigned char c = (unsigned char)Text[i];
        if ((c < 0x20 && c != '\n') || c == 0x7F ||
            (c == 0xC2 && i + 1 < Text.size() && (unsigned char)Text[i + 1] >= 0x80 && (unsigned char)Text[i + 1] < 0xA0))
            return true;
    }
    return false;
}

// Runs the program (twice unless told) on the files and checks each refusal: exit 1, one line, the file
// byte for byte as written, and no log (a "0" read as a number would have turned it on).
void ExpectRefused(const Refusal &c, int Port)
{
    SCOPED_TRACE(c.Title);
    VarnoTestEnv env;
    if (c.File != kGroupFile)
        ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(Port))));
    ASSERT_TRUE(env.WriteFile(c.File, c.Text));
    if (c.MaxOpens) {
        // edited a while ago, as a user does: a file changed just now is read again each time
        struct timespec past[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, env.Path(c.File).c_str(), past, 0));
    }
    std::string message = c.Message;
    size_t at = message.find('@');
    if (at != std::string::npos)
        message.replace(at, 1, env.Path(c.File));
    std::string folder = env.Path(c.File.substr(0, c.File.rfind('/')));
    for (int run = 0; run < c.Runs; run++) {
        OpenCounter opens(folder, c.File.substr(c.File.rfind('/') + 1));
        ASSERT_TRUE(opens.Ready());
        // a bound against a hang only: a busy machine under a sanitizer takes its time
        ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root(), 180000);
        EXPECT_EQ(1, r.ExitCode()) << r.Err;
        if (c.MaxOpens) {
            EXPECT_LE(opens.Count(), c.MaxOpens) << "the store file was read again and again";
        }
        EXPECT_FALSE(HasControlBytes(r.Err)) << r.Err;
        EXPECT_NE(std::string::npos, r.Err.find("QuonelCCID: cannot start: " + message)) << r.Err;
        EXPECT_EQ(1u, Count(r.Err, "cannot start")) << r.Err;
        size_t characters = 0;
        for (char ch : r.Err)
            characters += ((unsigned char)ch & 0xC0) != 0x80;
        EXPECT_LT(characters, 1024u) << r.Err;
        EXPECT_EQ(std::string::npos, r.Err.find("listening on")) << r.Err;
        EXPECT_EQ(std::string::npos, r.Err.find("Sanitizer")) << r.Err;
        if (c.Exact)
            EXPECT_TRUE(c.Text == env.ReadFile(c.File)) << "run " << run << ": the file changed";
        else
            EXPECT_TRUE(env.ReadFile(c.File).compare(0, c.Text.size(), c.Text) == 0)
                << "run " << run << ": the user's lines changed";
        EXPECT_FALSE(env.Exists("var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log"));
    }
}

// A value whose type or range does not fit its key stops the start with the file, the line,
// the key and the type expected; nothing is converted and the file keeps every byte, over
// two starts.
TEST(QuonelCCIDSettings, ValueOfTheWrongTypeStopsTheStartAndIsKept)
{
    ServiceProcess::ReservedPort reserved;
    int port = reserved.Port();
    std::string pcsc = "\"CCID_PCSC\"=" + Quoted(kPCSC) + "\n";
    std::string server = "\"CCID_Server\"=" + Quoted(ServerJSON(port)) + "\n";
    std::vector<Refusal> cases = {
        {"text 0 for the log switch", kLogFile, "\"LOG_Enabled_Service\"=\"0\"\n",
         "LOG_Enabled_Service at line 1 of the store file @ holds a text (\"0\") where a 32-bit number is expected, "
         "for example \"LOG_Enabled_Service\"=dword:00000000 (its default); the file is left exactly as it is"},
        {"text yes for the log switch, CR LF", kLogFile, "; mine\r\n\"LOG_Enabled_Service\"=\"yes\"\r\n",
         "LOG_Enabled_Service at line 2 of the store file @ holds a text (\"yes\") where a 32-bit number is expected"},
        {"a word for the session cap", kGroupFile, pcsc + server + "\"CCID_MaxSessions\"=\"lots\"\n",
         "CCID_MaxSessions at line 3 of the store file @ holds a text (\"lots\") where a 32-bit number is expected, "
         "for example \"CCID_MaxSessions\"=dword:00000400 (its default)"},
        {"a 64-bit session cap", kGroupFile, pcsc + server + "\"CCID_MaxSessions\"=qword:0000000000000002\n",
         "CCID_MaxSessions at line 3 of the store file @ holds a 64-bit number (qword) where a 32-bit number is "
         "expected"},
        {"a number for the servers", kGroupFile, pcsc + "\"CCID_Server\"=dword:00000001\n",
         "CCID_Server at line 2 of the store file @ holds a 32-bit number (dword) where a text is expected"},
        {"a 32-bit log level", kLogFile, "\"LOG_Level\"=dword:0000001f\n",
         "LOG_Level at line 1 of the store file @ holds a 32-bit number (dword) where a 64-bit number is expected"},
        {"a time zone out of range", kGeneralFile, "\"RTC_TimeZone_Hour\"=dword:00000014\n",
         "RTC_TimeZone_Hour at line 1 of the store file @ is 20; it must be the hours from UTC of the log's clock, "
         "from -12 to 14; the file is left exactly as it is", false},
    };
    for (const Refusal &c : cases)
        ExpectRefused(c, port);
}

// A key written twice in one file: the start names both lines; the file stays as written.
TEST(QuonelCCIDSettings, KeyWrittenTwiceStopsTheStartNamingBothLines)
{
    ServiceProcess::ReservedPort reserved;
    std::string text = "\"CCID_PCSC\"=" + Quoted(kPCSC) + "\n\"CCID_Server\"=" + Quoted(ServerJSON(reserved.Port())) +
                       "\n; the old one\n\"ccid_server\"=" + Quoted(ServerJSON(9001)) + "\n";
    ExpectRefused({"CCID_Server twice", kGroupFile, text,
                        "lines 2 and 4 of the store file @ both set ccid_server, so it is not known which one holds; "
                        "the file is left exactly as it is"},
                       reserved.Port());
}

// An error line quotes at most 200 characters of a setting, however large the value, and the
// start reads the store file a few times, not once for every setting in it (each read of a
// large file costs the time of the read). 4 MiB: large enough that reading it for each
// setting shows, small enough for a busy machine under AddressSanitizer.
TEST(QuonelCCIDSettings, HugeValueGivesAShortError)
{
    ServiceProcess::ReservedPort reserved;
    std::string big(4 * 1024 * 1024, 'x');
    std::string deep = "{\"VarnoComunicaServer\":" + std::string(200000, '[') + "}";
    std::vector<Refusal> cases = {
        {"4 MiB that is not JSON", kGroupFile, GroupFile(big),
         "CCID_Server is not valid JSON: '{' expected at character 1:\n  xxxxx"},
        {"4 MiB server name, port out of range", kGroupFile,
         GroupFile("{\"VarnoComunicaServer\":[{\"Name\":\"" + big + "\",\"PortNumber\":70000,\"TypeConexao\":3}]}"),
         "CCID_Server, server \"" + std::string(200, 'x') + "\xE2\x80\xA6\": PortNumber \"70000\" is not a port"},
        {"4 MiB JSON that names no server", kGroupFile, GroupFile("{\"Other\":\"" + big + "\"}"),
         "CCID_Server names no server to open"},
        {"4 MiB JSON broken at its end", kGroupFile, GroupFile("{\"Other\":\"" + big + "\" \"x\":1}"),
         "CCID_Server is not valid JSON: ',' or '}' expected at character " + std::to_string(big.size() + 13) +
             ":\n  \xE2\x80\xA6xxxxx"},
        {"deeply nested", kGroupFile, GroupFile(deep), "CCID_Server is not valid JSON"},
    };
    for (Refusal &c : cases) {
        c.Exact = false;
        c.Runs = 1;
        c.MaxOpens = 3;  // the start's three loads
        ExpectRefused(c, reserved.Port());
    }
}

// Settings that name something that is not there: each message names the real cause.
TEST(QuonelCCIDSettings, MessagesNameTheRealCause)
{
    ServiceProcess::ReservedPort reserved;
    int port = reserved.Port();
    const std::string kinds = "among \"VarnoDLL\", \"VarnoUSBDeviceHost\", \"VarnoComunica\"";
    std::vector<Refusal> cases = {
        {"a library that does not exist", kGroupFile,
         GroupFile(ServerJSON(port), "{\"VarnoDLL\":[{\"Name\":\"x\",\"FileName\":\"nosuch.so\"}]}"),
         "CCID_PCSC, a \"VarnoDLL\" back-end: its library \"nosuch.so\" cannot be loaded: it is not in the system "
         "library folders, or is not a shared library"},
        {"servers as an empty object", kGroupFile, GroupFile("{}"),
         "CCID_Server names no server to open: it needs a \"VarnoComunicaServer\" part"},
        {"back-ends as an empty object", kGroupFile, GroupFile(ServerJSON(port), "{}"),
         "CCID_PCSC names no back-end, so client sessions would see no reader: it needs at least one part " + kinds},
        {"back-ends of an unknown kind", kGroupFile, GroupFile(ServerJSON(port), "{\"VarnoDL\":[{\"Name\":\"x\"}]}"),
         "CCID_PCSC names no back-end, so client sessions would see no reader: it needs at least one part " + kinds},
        {"reports over plain http", kGeneralFile, "\"WebInfo_URL\"=\"http://reports.example\"\n",
         "WebInfo_URL \"http://reports.example\" is not an https:// address; reports are sent over HTTPS only "
         "(leave it empty to send none)"},
    };
    for (Refusal &c : cases) {
        c.Exact = false;
        ExpectRefused(c, port);
    }
}

// The service writes a missing key into a file written with CR LF, or with CR alone (read as
// line ends, so each value counts): every line keeps the file's line end.
TEST(QuonelCCIDSettings, CRLFFileKeepsItsLineEnds)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    for (const std::string eol : {"\r\n", "\r"}) {
        SCOPED_TRACE(eol == "\r" ? "CR" : "CR LF");
        std::string file = "; edited on another system" + eol + "\"CCID_PCSC\"=" + Quoted(kPCSC) + eol +
                           "\"CCID_Server\"=" + Quoted(ServerJSON(reserved.Port())) + eol;
        ASSERT_TRUE(env.WriteFile(kGroupFile, file));
        setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
        ServiceProcess::Service svc;
        bool started = svc.Start(reserved.Port(), env.Path("service.out"));
        unsetenv("PCSCLITE_CSOCK_NAME");
        ASSERT_TRUE(started) << svc.Output();
        int status = 0;
        long ms = 0;
        ASSERT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string after = env.ReadFile(kGroupFile);
        EXPECT_EQ(0u, after.find(file)) << after;
        EXPECT_NE(std::string::npos, after.find("\"CCID_MaxSessions\"=dword:00000400" + eol)) << after;
        EXPECT_EQ(4u, Count(after, eol)) << after;
        EXPECT_EQ(eol == "\r" ? 0u : 4u, Count(after, "\n")) << after;
    }
}

// A line the store cannot read is quoted in the refusal as every message quotes a file's
// text: at most 200 characters, cut between two characters with an ellipsis, and its
// control characters written \xNN (never raw to a terminal or the journal).
TEST(QuonelCCIDSettings, UnreadableLineIsQuotedShortAndEscaped)
{
    ServiceProcess::ReservedPort reserved;
    std::string e300, e185;
    for (int i = 0; i < 300; i++)
        e300 += "\xC3\xA9";  // é, two bytes
    for (int i = 0; i < 185; i++)
        e185 += "\xC3\xA9";
    std::string pcsc = "\"CCID_PCSC\"=" + Quoted(kPCSC) + "\n";
    const std::string unread = " cannot be read, so that setting is unknown; the file is left exactly as it is:\n  ";
    std::vector<Refusal> cases = {
        {"300 two-byte characters", kGroupFile, pcsc + "\"CCID_Server\"=\"" + e300 + "\"x\n",
         "line 2 of the store file @" + unread + "\"CCID_Server\"=\"" + e185 + "\xE2\x80\xA6\n"},
        {"escape sequence and bell", kGroupFile, pcsc + "\"CCID_Server\"=\"\x1b[31mred\x07\x9b\xC2\x9b\"x\n",
         "line 2 of the store file @" + unread + "\"CCID_Server\"=\"\\x1b[31mred\\x07\\x9b\\xc2\\x9b\"x\n"},
    };
    for (const Refusal &c : cases)
        ExpectRefused(c, reserved.Port());
}

// Starts the service on Port with the files of Env, stops it with SIGTERM; its output.
std::string StartAndStop(VarnoTestEnv &Env, int Port)
{
    setenv("PCSCLITE_CSOCK_NAME", Env.Path("no-pcscd.comm").c_str(), 1);
    ServiceProcess::Service svc;
    bool started = svc.Start(Port, Env.Path("service.out"));
    unsetenv("PCSCLITE_CSOCK_NAME");
    EXPECT_TRUE(started) << svc.Output();
    if (!started)
        return svc.Output();
    int status = 0;
    long ms = 0;
    EXPECT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string out = svc.Output();
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
    return out;
}

// A customisation entry without its "Indice" (null, with a matching "Sha1"), or without a
// "Name" or "Value", is left out and said; the start goes on. A file that cannot be read and
// a key that is not a key are said on standard error too.
TEST(QuonelCCIDSettings, CustomisationFilesThatCannotBeUsedAreSaid)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    const uint8_t *key = (const uint8_t *)"Quonel.Custom.K1";
    std::string value = "logo bytes";
    std::string sha = CustomizeFile::Sha1Hex(value), hex = CustomizeFile::HexOf(value);
    std::string doc = CustomizeFile::Document({
        {"0", "{\"Name\":\"a\",\"Indice\":null,\"Sha1\":\"" + sha + "\",\"Value\":\"" + hex + "\"}"},
        {"1", "{\"Name\":null,\"Indice\":\"1\",\"Sha1\":\"" + sha + "\",\"Value\":\"" + hex + "\"}"},
        {"2", "{\"Name\":\"c\",\"Indice\":\"2\",\"Sha1\":\"" + sha + "\"}"},
        {"3", CustomizeFile::Entry("kept", "3", value)},
    });
    ASSERT_TRUE(env.WriteFile("var/lib/Varno/Quonel/Quonel.VersionCustomized", CustomizeFile::Encipher(doc, key)));
    ASSERT_TRUE(env.WriteFile("var/lib/Varno/Quonel/QuonelCCID.VersionCustomized", std::string(48, '\x5a')));
    std::string out = StartAndStop(env, reserved.Port());
    EXPECT_NE(std::string::npos,
              out.find("QuonelCCID: the customisation file " + env.Path("var/lib/Varno/Quonel/Quonel.VersionCustomized") +
                       ": 3 entries without a \"Name\", \"Indice\" or \"Value\" text left out\n"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("QuonelCCID: the customisation file " +
                       env.Path("var/lib/Varno/Quonel/QuonelCCID.VersionCustomized") +
                       " cannot be read: it is not enciphered with the customisation key"))
        << out;
    EXPECT_NE(std::string::npos, out.find("listening on")) << out;

    setenv("VARNO_CUSTOMIZE_KEY", "not-a-key", 1);
    out = StartAndStop(env, reserved.Port());
    unsetenv("VARNO_CUSTOMIZE_KEY");
    EXPECT_EQ(1u, Count(out, "QuonelCCID: VARNO_CUSTOMIZE_KEY is not 32 hex digits (16 bytes): the customisation "
                             "files are not read\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("the customisation file " + env.Root())) << out;
}

// A language file that was not read whole is never written over: byte for byte the same
// after a start and a stop, with one line that says why. One read whole is saved as today.
TEST(QuonelCCIDSettings, LanguageFileNotReadWholeIsKept)
{
    ServiceProcess::ReservedPort reserved;
    std::string corrupt;
    for (int i = 0; i < 5000; i++)
        corrupt += "{\"a\x01:]\\"[i % 7];
    std::string deepObjects = "{\"a\":";
    for (int i = 0; i < 300; i++)
        deepObjects += "{\"b\":";
    deepObjects += "1" + std::string(301, '}');
    struct Case {
        const char *Title;
        std::string Text;
        size_t Size;  // a sparse file of this size instead of Text (0: Text)
        const char *Why;
    } cases[] = {
        {"corrupt", corrupt, 0, "it is not a JSON object this service can read"},
        {"over the 16 MiB cap", "", 17u * 1024 * 1024, "it is larger than 16 MiB (17825792 bytes)"},
        {"200000 nested arrays", "{\"a\":" + std::string(200000, '[') + "}", 0, "not a JSON object"},
        {"deeply nested objects", deepObjects, 0, "not a JSON object"},
        {"odd key", "{\"a\\u0000b\":\"1\",\"c\":\"2\"}", 0, "not a JSON object"},
        {"truncated", "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3", 0, "not a JSON object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Title);
        VarnoTestEnv env;
        ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
        ASSERT_TRUE(env.WriteFile(kLanguageFile, c.Text));
        if (c.Size)
            ASSERT_EQ(0, truncate(env.Path(kLanguageFile).c_str(), (off_t)c.Size));
        std::string before = env.ReadFile(kLanguageFile);
        std::string out = StartAndStop(env, reserved.Port());
        EXPECT_EQ(1u, Count(out, "QuonelCCID: the language file " + env.Path(kLanguageFile) + " was not read: ")) << out;
        EXPECT_NE(std::string::npos, out.find(c.Why)) << out;
        EXPECT_NE(std::string::npos, out.find("it is left exactly as it is (and not written at the stop)\n")) << out;
        EXPECT_TRUE(before == env.ReadFile(kLanguageFile)) << "the file changed";
    }
    // read whole: saved as today, nothing said; missing: written at the stop
    VarnoTestEnv env;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_TRUE(env.WriteFile(kLanguageFile, "{\"a\":\"one\\ntwo\"}"));
    std::string out = StartAndStop(env, reserved.Port());
    EXPECT_EQ(std::string::npos, out.find("language file")) << out;
    EXPECT_EQ("{\"a\":\"one\\ntwo\"}", env.ReadFile(kLanguageFile));
    ASSERT_EQ(0, unlink(env.Path(kLanguageFile).c_str()));
    out = StartAndStop(env, reserved.Port());
    EXPECT_EQ(std::string::npos, out.find("language file")) << out;
    EXPECT_TRUE(env.Exists(kLanguageFile));
}

// Every "[YYYYMMDD_hhmmss]" stamp of a log, as seconds since 1970.
std::vector<int64_t> LogStamps(const std::string &Log)
{
    std::vector<int64_t> out;
    std::regex stamp("\\[([0-9]{4})([0-9]{2})([0-9]{2})_([0-9]{2})([0-9]{2})([0-9]{2})\\]");
    for (auto it = std::sregex_iterator(Log.begin(), Log.end(), stamp); it != std::sregex_iterator(); ++it) {
        struct tm t = {};
        t.tm_year = std::stoi((*it)[1]) - 1900;
        t.tm_mon = std::stoi((*it)[2]) - 1;
        t.tm_mday = std::stoi((*it)[3]);
        t.tm_hour = std::stoi((*it)[4]);
        t.tm_min = std::stoi((*it)[5]);
        t.tm_sec = std::stoi((*it)[6]);
        out.push_back((int64_t)timegm(&t));
    }
    return out;
}

// One clock in the log from its first line to its last: the machine's own offset when
// RTC_TimeZone_Hour was never stored (and that offset is stored then); a stored value stays.
TEST(QuonelCCIDSettings, LogClockIsTheMachineOffsetFromTheFirstLine)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_TRUE(env.WriteFile(kLogFile, "\"LOG_Enabled_Service\"=dword:00000001\n"));
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    const std::string logPath = "var/lib/Varno/Quonel/Log/LNX-X64_QuonelCCID.log";
    struct Run {
        const char *TZ;
        int Hours;  // the offset the log must show
    } runs[] = {{"<+05>-5", 5}, {"UTC0", 5}};
    for (const Run &run : runs) {
        SCOPED_TRACE(run.TZ);
        setenv("TZ", run.TZ, 1);
        unlink(env.Path(logPath).c_str());
        int64_t t0 = (int64_t)time(nullptr);
        StartAndStop(env, reserved.Port());
        int64_t t1 = (int64_t)time(nullptr);
        std::vector<int64_t> stamps = LogStamps(env.ReadFile(logPath));
        ASSERT_GE(stamps.size(), 10u);
        for (int64_t s : stamps) {
            EXPECT_GE(s, t0 + run.Hours * 3600 - 1);
            EXPECT_LE(s, t1 + run.Hours * 3600 + 1);
        }
        EXPECT_NE(std::string::npos, env.ReadFile(kGeneralFile).find("\"RTC_TimeZone_Hour\"=dword:00000005\n"));
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

// Every folder, file and link below Root with what a write would change: kind and mode, the
// time of the last change and the contents (the tests' own output files left out).
std::map<std::string, std::string> Tree(const std::string &Root, const std::string &Rel = "")
{
    std::map<std::string, std::string> out;
    DIR *dir = opendir((Rel.empty() ? Root : Root + "/" + Rel).c_str());
    if (!dir)
        return out;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." ||
            (Rel.empty() && (name == "run.out" || name == "run.err" || name == "service.out")))
            continue;
        std::string rel = Rel.empty() ? name : Rel + "/" + name;
        std::string path = Root + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        char head[96];
        std::snprintf(head, sizeof head, "%o %lld.%09ld ", (unsigned)st.st_mode, (long long)st.st_mtim.tv_sec,
                      (long)st.st_mtim.tv_nsec);
        std::string desc = head;
        if (S_ISDIR(st.st_mode)) {
            std::map<std::string, std::string> sub = Tree(Root, rel);
            out.insert(sub.begin(), sub.end());
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            desc.append(target, n > 0 ? (size_t)n : 0);
        } else if (S_ISREG(st.st_mode)) {
            desc += ServiceProcess::ReadWhole(path);
        }
        out[rel] = desc;
    }
    closedir(dir);
    return out;
}

// The paths whose entries differ between two trees.
std::string Changed(const std::map<std::string, std::string> &Before, const std::map<std::string, std::string> &After)
{
    std::string out;
    for (const auto &b : Before) {
        auto a = After.find(b.first);
        if (a == After.end())
            out += "removed " + b.first + "\n";
        else if (a->second != b.second)
            out += "changed " + b.first + "\n";
    }
    for (const auto &a : After)
        if (!Before.count(a.first))
            out += "added " + a.first + "\n";
    return out;
}

// Text with the line that sets Name replaced by Line (several lines may stand for it).
std::string ReplaceLine(const std::string &Text, const std::string &Name, const std::string &Line)
{
    size_t at = Text.find("\"" + Name + "\"=");
    if (at == std::string::npos)
        return Text + Line + "\n";
    size_t end = Text.find('\n', at);
    return Text.substr(0, at) + Line + Text.substr(end);
}

// A fault put into a store that a first start made: the refused start names it and leaves
// every file and folder of the tree as it was.
struct TreeFault {
    const char *Title;
    std::string File;
    enum { Text, Folder, Huge } Kind;
    std::string Contents;  // the file's bytes (Text)
    std::string Message;   // what the refusal says ("@" stands for the file's path)
};

void ExpectTreeKept(VarnoTestEnv &Env, const TreeFault &f)
{
    SCOPED_TRACE(f.Title);
    std::string original = Env.ReadFile(f.File);
    ASSERT_EQ(0, unlink(Env.Path(f.File).c_str()));
    if (f.Kind == TreeFault::Text) {
        ASSERT_TRUE(Env.WriteFile(f.File, f.Contents));
    } else if (f.Kind == TreeFault::Folder) {
        ASSERT_EQ(0, mkdir(Env.Path(f.File).c_str(), 0700));
    } else {
        ASSERT_TRUE(Env.WriteFile(f.File, original));
        ASSERT_EQ(0, truncate(Env.Path(f.File).c_str(), 17 * 1024 * 1024));  // sparse, over the 16 MiB cap
    }
    std::string message = f.Message;
    size_t at = message.find('@');
    if (at != std::string::npos)
        message.replace(at, 1, Env.Path(f.File));
    std::map<std::string, std::string> before = Tree(Env.Root());
    ServiceProcess::RunResult r = ServiceProcess::Run({}, Env.Root(), 60000);
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("QuonelCCID: cannot start: " + message)) << r.Err;
    EXPECT_FALSE(HasControlBytes(r.Err)) << r.Err;
    EXPECT_EQ("", Changed(before, Tree(Env.Root())));
    // mended: the file as the first start left it
    ASSERT_TRUE(VarnoTestEnv::RemoveTree(Env.Path(f.File)));
    ASSERT_TRUE(Env.WriteFile(f.File, original));
}

// A typo in the log group's file (or any other fault of a store file) refuses the start and
// writes nothing in any group: once it is mended, the service runs with the port and the
// USB back-end that the user set in the service's group before the typo.
TEST(QuonelCCIDSettings, RefusedStartLeavesEveryStoreFileAsItWas)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort first, moved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(first.Port()))));
    StartAndStop(env, first.Port());
    std::string usb = "\"VarnoUSBDeviceHost\":[{\"Name\":\"Quonel USB\"}]";
    std::string group = env.ReadFile(kGroupFile);
    group = ReplaceLine(group, "CCID_Server",
                        "\"CCID_Server\"=" + Quoted("{" + usb + "," + ServerJSON(moved.Port()).substr(1)));
    group = ReplaceLine(group, "CCID_PCSC", "\"CCID_PCSC\"=" + Quoted(std::string(kPCSC).substr(0, strlen(kPCSC) - 1) +
                                                                      "," + usb + "}"));
    ASSERT_TRUE(env.WriteFile(kGroupFile, group));
    std::string log = env.ReadFile(kLogFile), general = env.ReadFile(kGeneralFile);
    ASSERT_NE(std::string::npos, log.find("\n\"LOG_Enabled_Service\"=dword:00000000\n")) << log;
    std::string nul("\"LOG_Enabled_Service\0junk\"=dword:00000001", 41);
    const std::string unread = " cannot be read, so that setting is unknown; the file is left exactly as it is:\n  ";
    const std::string kept = ", so the settings it holds are unknown; nothing is written and it is left exactly as it is";
    std::vector<TreeFault> faults = {
        {"one hex digit for the log switch", kLogFile, TreeFault::Text,
         ReplaceLine(log, "LOG_Enabled_Service", "\"LOG_Enabled_Service\"=dword:1"),
         "line 3 of the store file @" + unread + "\"LOG_Enabled_Service\"=dword:1\n"},
        {"a zero byte in a name before the real line", kLogFile, TreeFault::Text,
         ReplaceLine(log, "LOG_Enabled_Service", nul + "\n\"LOG_Enabled_Service\"=dword:00000000"),
         "line 3 of the store file @" + unread + "\"LOG_Enabled_Service\\x00junk\"=dword:00000001\n"},
        {"the log file a folder", kLogFile, TreeFault::Folder, "", "the store file @ is a folder, not a file" + kept},
        {"the log file over 16 MiB", kLogFile, TreeFault::Huge, "",
         "the store file @ is larger than 16 MiB, more than the store reads" + kept},
        {"installation folder unquoted", kGeneralFile, TreeFault::Text,
         ReplaceLine(general, "AppPathInstalled", "\"AppPathInstalled\"=/opt/Varno/Quonel"),
         "line 2 of the store file @" + unread + "\"AppPathInstalled\"=/opt/Varno/Quonel\n"},
        {"time zone as a signed number", kGeneralFile, TreeFault::Text,
         ReplaceLine(general, "RTC_TimeZone_Hour", "\"RTC_TimeZone_Hour\"=dword:-3"),
         "line 3 of the store file @" + unread + "\"RTC_TimeZone_Hour\"=dword:-3\n"},
        {"language without its closing quote", kGeneralFile, TreeFault::Text,
         ReplaceLine(general, "SYS_Language", "\"SYS_Language\"=\"pt_br"),
         "line 4 of the store file @" + unread + "\"SYS_Language\"=\"pt_br\n"},
    };
    for (const TreeFault &f : faults)
        ExpectTreeKept(env, f);
    EXPECT_EQ(group, env.ReadFile(kGroupFile));
    std::string out = StartAndStop(env, moved.Port());
    EXPECT_NE(std::string::npos,
              out.find("server \"Quonel PCSC Server\" listening on 127.0.0.1 port " + std::to_string(moved.Port())))
        << out;
    EXPECT_NE(std::string::npos, out.find("VarnoUSBDeviceHost \"Quonel USB\"")) << out;
    EXPECT_EQ(group, env.ReadFile(kGroupFile));
}

// A setting out of its range, a report address that is not https, or a back-end library that
// is not there, refuses the start and leaves the whole tree as it was: store, work folder
// (usage count, report body) and log.
TEST(QuonelCCIDSettings, RefusedSettingLeavesTheWholeTreeAsItWas)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_TRUE(env.WriteFile(kLogFile, "\"LOG_Enabled_Service\"=dword:00000001\n"));
    StartAndStop(env, reserved.Port());
    ASSERT_TRUE(env.Exists(kLogOutput));
    std::string general = env.ReadFile(kGeneralFile), group = env.ReadFile(kGroupFile);
    ASSERT_NE(std::string::npos, general.find("\"AppUse\"=\"{")) << general;
    std::vector<TreeFault> faults = {
        {"a back-end library that is not there", kGroupFile, TreeFault::Text,
         ReplaceLine(group, "CCID_PCSC",
                     "\"CCID_PCSC\"=" + Quoted("{\"VarnoDLL\":[{\"Name\":\"x\",\"FileName\":\"nosuch.so\"}]}")),
         "CCID_PCSC, a \"VarnoDLL\" back-end: its library \"nosuch.so\" cannot be loaded"},
        {"time zone out of range", kGeneralFile, TreeFault::Text,
         ReplaceLine(general, "RTC_TimeZone_Hour", "\"RTC_TimeZone_Hour\"=dword:00000020"),
         "RTC_TimeZone_Hour at line 3 of the store file @ is 32; it must be the hours from UTC of the log's clock, "
         "from -12 to 14; the file is left exactly as it is"},
        {"reports over plain http", kGeneralFile, TreeFault::Text,
         ReplaceLine(general, "WebInfo_URL", "\"WebInfo_URL\"=\"http://reports.example\""),
         "WebInfo_URL \"http://reports.example\" is not an https:// address"},
    };
    // a remote back-end the service cannot use: refused before the first write
    struct Remote {
        const char *Title, *Keys, *Message;
    } remotes[] = {
        {"a remote back-end without TypeConexao", "\"PortNumber\":9", "TypeConexao is missing; a back-end needs 1 (TCP)"},
        {"a remote back-end of TypeConexao 7", "\"PortNumber\":9,\"TypeConexao\":7",
         "TypeConexao is \"7\"; a back-end needs 1 (TCP)"},
        {"a remote back-end on port 74537", "\"PortNumber\":74537,\"TypeConexao\":1",
         "PortNumber \"74537\" is not a port; it must be a whole number from 1 to 65535"},
        {"a remote back-end on port 0", "\"PortNumber\":0,\"TypeConexao\":1", "PortNumber \"0\" is not a port"},
    };
    for (const Remote &r : remotes)
        faults.push_back({r.Title, kGroupFile, TreeFault::Text,
                          ReplaceLine(group, "CCID_PCSC",
                                      "\"CCID_PCSC\"=" + Quoted(std::string(kPCSC).substr(0, strlen(kPCSC) - 1) +
                                                                ",\"VarnoComunica\":[{\"Name\":\"R\",\"HostName\":"
                                                                "\"127.0.0.1\"," + r.Keys + "}]}")),
                          std::string("CCID_PCSC, back-end VarnoComunica \"R\": ") + r.Message});
    for (const TreeFault &f : faults)
        ExpectTreeKept(env, f);

    // a root that holds only the service's group file: the refusal makes no folder either
    VarnoTestEnv fresh;
    ASSERT_TRUE(fresh.WriteFile(kGroupFile, faults.back().Contents));
    std::map<std::string, std::string> before = Tree(fresh.Root());
    ServiceProcess::RunResult r = ServiceProcess::Run({}, fresh.Root(), 60000);
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("cannot start: CCID_PCSC, back-end VarnoComunica \"R\"")) << r.Err;
    EXPECT_EQ("", Changed(before, Tree(fresh.Root())));
}

// A hand edit of the store made while the start waits on a name server that never answers
// (a remote back-end's host) is kept: the start writes only what the store lacks, never a
// value it read back over a newer one.
TEST(QuonelCCIDSettings, EditMadeWhileTheStartWaitsIsKept)
{
    VarnoTestEnv env;
    SilentDNS dns(env.Root());
    if (!dns.Ready())
        GTEST_SKIP() << "needs root and mount namespaces for the silent name server";
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    StartAndStop(env, reserved.Port());
    std::string pcsc = std::string(kPCSC).substr(0, strlen(kPCSC) - 1) +
                       ",\"VarnoComunica\":[{\"Name\":\"R\",\"HostName\":\"slow.invalid\",\"PortNumber\":9,"
                       "\"TypeConexao\":1}]}";
    ASSERT_TRUE(env.WriteFile(kGroupFile, ReplaceLine(env.ReadFile(kGroupFile), "CCID_PCSC",
                                                      "\"CCID_PCSC\"=" + Quoted(pcsc))));
    std::string log = env.ReadFile(kLogFile);
    ASSERT_NE(std::string::npos, log.find("\"LOG_Level\"=qword:00000000f000001f\n")) << log;
    std::string edited = ReplaceLine(log, "LOG_Level", "\"LOG_Level\"=qword:000000000000001f");

    ServiceProcess::StartOptions options;
    options.Launcher = dns.Launcher();
    ServiceProcess::Service svc;
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    bool started = false;
    std::thread starting([&] { started = svc.Start(reserved.Port(), env.Path("service.out"), 120000, options); });
    bool asked = WaitFor([&] { return dns.Queries("slow.invalid") > 0; }, 60000);
    // the edit, while the start waits for the name
    if (asked)
        EXPECT_TRUE(env.WriteFile(kLogFile, edited));
    starting.join();
    unsetenv("PCSCLITE_CSOCK_NAME");
    ASSERT_TRUE(asked) << svc.Output();
    ASSERT_TRUE(started) << svc.Output();
    int status = 0;
    long ms = 0;
    EXPECT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
    EXPECT_EQ(edited, env.ReadFile(kLogFile));
}

// The language file is written at the stop only when it is missing: an edit made while the
// service runs stays byte for byte (an escaped character as written).
TEST(QuonelCCIDSettings, LanguageFileEditedWhileRunningIsKept)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_TRUE(env.WriteFile(kLanguageFile, "{\"a\":\"b\"}"));
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    ServiceProcess::Service svc;
    bool started = svc.Start(reserved.Port(), env.Path("service.out"));
    unsetenv("PCSCLITE_CSOCK_NAME");
    ASSERT_TRUE(started) << svc.Output();
    const std::string edit = "{\"a\":\"b\",\"greeting\":\"ol\\u00e1\"}";
    ASSERT_TRUE(env.WriteFile(kLanguageFile, edit));
    int status = 0;
    long ms = 0;
    EXPECT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
    EXPECT_EQ(edit, env.ReadFile(kLanguageFile));
}

// A device node the test makes (the numbers of /dev/null) at Path: true when made.
bool MakeDeviceNode(const std::string &Path)
{
    return mknod(Path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

bool IsThatDevice(const std::string &Path)
{
    struct stat st;
    return lstat(Path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// A file the service writes that leads to a device (the usual way to switch a file off) is
// left alone and said once: the language file through a start and a stop, a store file
// through a refused start. The node is still that device afterwards.
TEST(QuonelCCIDSettings, LinkToADeviceIsNeverWrittenOver)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    StartAndStop(env, reserved.Port());
    std::string node = env.Path("null-device");
    if (!MakeDeviceNode(node))
        GTEST_SKIP() << "device nodes cannot be made here";
    ASSERT_EQ(0, unlink(env.Path(kLanguageFile).c_str()));
    ASSERT_EQ(0, symlink(node.c_str(), env.Path(kLanguageFile).c_str()));
    std::string out = StartAndStop(env, reserved.Port());
    EXPECT_TRUE(IsThatDevice(node)) << "the device node was replaced";
    EXPECT_EQ(1u, Count(out, "the language file " + env.Path(kLanguageFile) +
                                  " was not read: it is a character device, not a regular file"))
        << out;
    // a store file: the start refuses, and writes neither it nor anything else
    ASSERT_EQ(0, unlink(env.Path(kLogFile).c_str()));
    ASSERT_EQ(0, symlink(node.c_str(), env.Path(kLogFile).c_str()));
    std::map<std::string, std::string> before = Tree(env.Root());
    ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root(), 60000);
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("the store file " + env.Path(kLogFile) + " is not a regular file")) << r.Err;
    EXPECT_EQ("", Changed(before, Tree(env.Root())));
    EXPECT_TRUE(IsThatDevice(node)) << "the device node was replaced";
}

// A root that another user made (and seeded with links to a root-only folder), or that every
// user can write, refuses the start before anything is read or written: the line names the
// folder, its owner and mode, and no file outside the tree is made or changed.
TEST(QuonelCCIDSettings, RootAnotherUserCanWriteIsRefused)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_TRUE(env.WriteFile("outside/kept", "; a file of root's that reads as a store file\n"));
    ASSERT_EQ(0, chmod(env.Path("outside").c_str(), 0700));
    struct Case {
        const char *Title;
        uid_t Owner;
        mode_t Mode;
        std::string Says;
    } cases[] = {
        {"owned by nobody", nobody->pw_uid, 0755, "(owner nobody, mode 0755) belongs to another user"},
        {"writable by everyone, sticky", 0, 01777, "(owner root, mode 1777) can be written by other users"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Title);
        std::string tree = "tree" + std::to_string(n++);
        // the tree as its maker left it: the service's group file, and links into the root-only folder
        ASSERT_TRUE(env.WriteFile(tree + "/" + kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
        ASSERT_TRUE(env.WriteFile(tree + "/" + kLogFile, ""));
        ASSERT_EQ(0, unlink(env.Path(tree + "/" + kLogFile).c_str()));
        ASSERT_EQ(0, symlink(env.Path("outside/made.reg").c_str(), env.Path(tree + "/" + kLogFile).c_str()));
        ASSERT_TRUE(env.WriteFile(tree + "/" + kGeneralFile, ""));
        ASSERT_EQ(0, unlink(env.Path(tree + "/" + kGeneralFile).c_str()));
        ASSERT_EQ(0, symlink(env.Path("outside/kept").c_str(), env.Path(tree + "/" + kGeneralFile).c_str()));
        ASSERT_EQ(0, chown(env.Path(tree).c_str(), c.Owner, 0));
        ASSERT_EQ(0, chmod(env.Path(tree).c_str(), c.Mode));
        std::map<std::string, std::string> before = Tree(env.Path("outside")), treeBefore = Tree(env.Path(tree));
        setenv("VARNO_ROOT", env.Path(tree).c_str(), 1);
        ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root(), 60000);
        setenv("VARNO_ROOT", env.Root().c_str(), 1);
        EXPECT_EQ(1, r.ExitCode()) << r.Err;
        EXPECT_NE(std::string::npos,
                  r.Err.find("QuonelCCID: cannot start: the folder " + env.Path(tree) + " " + c.Says))
            << r.Err;
        EXPECT_NE(std::string::npos, r.Err.find("chmod go-w " + env.Path(tree))) << r.Err;
        EXPECT_EQ("", Changed(before, Tree(env.Path("outside"))));
        EXPECT_EQ("", Changed(treeBefore, Tree(env.Path(tree))));
        EXPECT_FALSE(env.Exists("outside/made.reg"));
    }
}

// A root that is not there yet is looked at where the service would make it: below a folder
// every user shares (sticky, as /tmp) the service makes it for itself alone (0700); a relative
// root is checked from the working folder, so one in a folder every user can write is
// refused as its absolute form is. No line advises changing a folder every user shares.
TEST(QuonelCCIDSettings, MissingRootIsCheckedWhereItWillBeMade)
{
    VarnoTestEnv env;
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody || std::system("unshare --net true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, the user nobody and network namespaces";
    struct Folder {
        const char *Name;
        uid_t Owner;
        mode_t Mode;
    } folders[] = {{"shared", 0, 01777},       {"open", 0, 0777},    {"mine", 0, 0755},
                   {"theirs", nobody->pw_uid, 01777}, {"target", 0, 0755}, {"admintarget", 0, 0700}};
    for (const Folder &f : folders) {
        ASSERT_EQ(0, mkdir(env.Path(f.Name).c_str(), 0700));
        ASSERT_EQ(0, chown(env.Path(f.Name).c_str(), f.Owner, 0));
        ASSERT_EQ(0, chmod(env.Path(f.Name).c_str(), f.Mode));
    }
    struct Case {
        const char *Title;
        std::string WorkFolder;          // where the program runs
        std::string Root;                // VARNO_ROOT as given
        std::vector<std::string> Made;   // the folders made for the service (0700 each), relative to env
        std::string Refusal;             // when refused: what follows "cannot start: "
        std::string LinkTo = "";         // when set: the root is a link to this folder
        uid_t LinkOwner = 0;             // that link's owner
    } cases[] = {
        {"a missing root in a shared sticky folder", env.Root(), env.Path("shared/qccid"), {"shared/qccid"}, ""},
        {"two missing levels in a shared sticky folder", env.Root(), env.Path("shared/a/b"), {"shared/a", "shared/a/b"},
         ""},
        {"a relative root in a shared sticky folder", env.Path("shared"), "q", {"shared/q"}, ""},
        {"a relative root in a folder of the service's user", env.Path("mine"), "q", {}, ""},
        {"a relative root in a folder every user can write", env.Path("open"), "q", {},
         "the folder " + env.Path("open") + " (owner root, mode 0777) can be written by other users"},
        {"a missing root in a sticky folder of another user", env.Root(), env.Path("theirs/qccid"), {},
         "the folder " + env.Path("theirs") + " (owner nobody, mode 1777) belongs to another user"},
        // followed whatever fs.protected_symlinks says: the start looks at the link's owner itself
        {"a link another user made in a shared sticky folder", env.Root(), env.Path("shared/theirs-link"), {},
         "the folder " + env.Path("shared/theirs-link") + " is a link of another user (owner nobody) in " +
             env.Path("shared") + " (owner root, mode 1777), a folder that other users can write: nobody could",
         env.Path("target"), nobody->pw_uid},
        {"a link the administrator made in a shared sticky folder", env.Root(), env.Path("shared/admin-link"), {}, "",
         env.Path("admintarget"), 0},
        {"three missing levels in a shared sticky folder", env.Root(), env.Path("shared/t1/t2/t3"),
         {"shared/t1", "shared/t1/t2", "shared/t1/t2/t3"}, ""},
        {"a link of the administrator that leads nowhere", env.Root(), env.Path("shared/dangling"), {},
         "the folder " + env.Path("shared") + " (owner root, mode 1777) can be written by other users",
         env.Path("nowhere"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Title);
        std::string absolute = c.Root[0] == '/' ? c.Root : c.WorkFolder + "/" + c.Root;
        if (!c.LinkTo.empty()) {
            ASSERT_EQ(0, symlink(c.LinkTo.c_str(), absolute.c_str()));
            ASSERT_EQ(0, lchown(absolute.c_str(), c.LinkOwner, 0));
        }
        setenv("VARNO_ROOT", c.Root.c_str(), 1);
        setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
        // a network of its own: the fresh root's default port 9001 is free there
        ServiceProcess::Service svc;
        bool launched = svc.Launch(env.Path("service.out"),
                                   {"unshare", "--net", "/bin/sh", "-c",
                                    "ip link set lo up && cd '" + c.WorkFolder + "' && exec \"$0\""});
        setenv("VARNO_ROOT", env.Root().c_str(), 1);
        unsetenv("PCSCLITE_CSOCK_NAME");
        ASSERT_TRUE(launched);
        bool listening = false, refused = false;
        WaitFor(
            [&] {
                std::string now = svc.Output();
                listening = now.find(" port 9001 (at most") != std::string::npos;
                refused = now.find("cannot start: ") != std::string::npos;
                return listening || refused;
            },
            60000);
        int status = 0;
        long ms = 0;
        if (listening)
            EXPECT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
        else
            EXPECT_TRUE(svc.Stop(0, 10000, &status, &ms));
        std::string out = svc.Output();
        EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
        if (c.Refusal.empty()) {
            EXPECT_TRUE(listening) << out;
            for (const std::string &m : c.Made) {
                struct stat st;
                ASSERT_EQ(0, lstat(env.Path(m).c_str(), &st)) << m;
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << m;
                EXPECT_EQ(0u, st.st_uid) << m;
                EXPECT_EQ(0700u, st.st_mode & 07777) << m;
            }
            EXPECT_TRUE(env.Exists(absolute + "/" + kGroupFile)) << out;
        } else {
            EXPECT_TRUE(refused) << out;
            EXPECT_NE(std::string::npos, out.find("QuonelCCID: cannot start: " + c.Refusal)) << out;
            if (c.LinkTo.empty())
                EXPECT_FALSE(env.Exists(absolute)) << out;
            else
                EXPECT_TRUE(Tree(c.LinkTo).empty() && (c.LinkTo != env.Path("nowhere") || !env.Exists(c.LinkTo)))
                    << "written where the link leads:\n" << out;
        }
        // a folder every user shares is never to be changed
        for (const char *shared : {"shared", "theirs"}) {
            EXPECT_EQ(std::string::npos, out.find("chmod go-w " + env.Path(shared) + ")")) << out;
            EXPECT_EQ(std::string::npos, out.find(" " + env.Path(shared) + ";")) << out;
        }
    }
}

// A root whose name another user keeps swapping in a folder every user shares (sticky, as
// /tmp), between a link of theirs to a folder of root's and a folder of theirs: every start
// is refused, whichever it meets, and nothing is ever made where the link leads.
TEST(QuonelCCIDSettings, RootThatAnotherUserSwapsIsNeverFollowed)
{
    VarnoTestEnv env;
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_EQ(0, mkdir(env.Path("shared").c_str(), 0700));
    ASSERT_EQ(0, chmod(env.Path("shared").c_str(), 01777));
    ASSERT_EQ(0, mkdir(env.Path("target").c_str(), 0755));
    const std::string root = env.Path("shared/qccid"), other = env.Path("shared/.other");
    ASSERT_EQ(0, symlink(env.Path("target").c_str(), root.c_str()));
    ASSERT_EQ(0, lchown(root.c_str(), nobody->pw_uid, nobody->pw_gid));
    ASSERT_EQ(0, mkdir(other.c_str(), 0755));
    ASSERT_EQ(0, chown(other.c_str(), nobody->pw_uid, nobody->pw_gid));
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop.load())
            if (renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0)
                swaps++;
    });
    setenv("VARNO_ROOT", root.c_str(), 1);
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    const int kStarts = 20;
    int refused = 0;
    for (int n = 0; n < kStarts; n++) {
        // a start that got through would listen until killed: the bound ends it
        ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root(), 30000);
        bool right = r.ExitCode() == 1 &&
                     (r.Err.find("cannot start: the folder " + root + " is a link of another user (owner nobody)") !=
                          std::string::npos ||
                      r.Err.find("cannot start: the folder " + root + " (owner nobody, mode 0755) belongs to another "
                                 "user") != std::string::npos);
        EXPECT_TRUE(right) << "start " << n << ":\n" << r.Err;
        refused += right;
        if (!right)
            break;
    }
    stop = true;
    swapper.join();
    setenv("VARNO_ROOT", env.Root().c_str(), 1);
    unsetenv("PCSCLITE_CSOCK_NAME");
    EXPECT_EQ(kStarts, refused);
    EXPECT_LT(0, swaps.load());
    EXPECT_TRUE(Tree(env.Path("target")).empty()) << "written where the link leads";
    EXPECT_TRUE(Tree(other).empty() && Tree(root).empty());
}

// A FIFO as the language or a customisation file is skipped at once with one line: the
// start never waits on it.
TEST(QuonelCCIDSettings, FIFOInPlaceOfAFileDoesNotHoldTheStart)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    const std::string custom = "var/lib/Varno/Quonel/Quonel.VersionCustomized";
    ASSERT_TRUE(env.WriteFile(kLanguageFile, ""));
    ASSERT_TRUE(env.WriteFile(custom, ""));
    for (const std::string &f : {kLanguageFile, custom}) {
        ASSERT_EQ(0, unlink(env.Path(f).c_str()));
        ASSERT_EQ(0, mkfifo(env.Path(f).c_str(), 0600));
    }
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    ServiceProcess::Service svc;
    // a bound against a start that waits forever on the FIFO
    bool started = svc.Start(reserved.Port(), env.Path("service.out"), 20000);
    unsetenv("PCSCLITE_CSOCK_NAME");
    ASSERT_TRUE(started) << svc.Output();
    int status = 0;
    long ms = 0;
    EXPECT_TRUE(svc.Stop(SIGTERM, 10000, &status, &ms));
    std::string out = svc.Output();
    EXPECT_EQ(1u, Count(out, "the language file " + env.Path(kLanguageFile) + " was not read: it is a FIFO, not a "
                                                                               "regular file"))
        << out;
    EXPECT_EQ(1u, Count(out, "the customisation file " + env.Path(custom) + " is a FIFO, not a regular file"))
        << out;
    struct stat st;
    ASSERT_EQ(0, lstat(env.Path(kLanguageFile).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A values file that is a symbolic link stays a link, and the file it leads to takes what
// the service adds (also when it does not exist yet); so does the language file.
TEST(QuonelCCIDSettings, StoreFileThatIsALinkStaysALink)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    std::string mine = GroupFile(ServerJSON(reserved.Port()));
    ASSERT_TRUE(env.WriteFile("mine/quonel.reg", mine));
    ASSERT_TRUE(env.WriteFile("mine/quonel.language", "{\"a\":\"b\"}"));
    struct Link {
        std::string Path, Target;
    } links[] = {
        {kGroupFile, env.Path("mine/quonel.reg")},
        {kLogFile, "../../../../../../../../../mine/log.reg"},  // relative, and its target is missing
        {kLanguageFile, env.Path("mine/quonel.language")},
    };
    for (const Link &l : links) {
        ASSERT_TRUE(env.WriteFile(l.Path, ""));
        ASSERT_EQ(0, unlink(env.Path(l.Path).c_str()));
        ASSERT_EQ(0, symlink(l.Target.c_str(), env.Path(l.Path).c_str()));
    }
    StartAndStop(env, reserved.Port());
    for (const Link &l : links) {
        struct stat st;
        ASSERT_EQ(0, lstat(env.Path(l.Path).c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.Path << " is no longer a link";
    }
    std::string group = env.ReadFile("mine/quonel.reg");
    EXPECT_EQ(0u, group.find(mine)) << group;
    EXPECT_NE(std::string::npos, group.find("\"CCID_MaxSessions\"=dword:00000400\n")) << group;
    EXPECT_NE(std::string::npos, env.ReadFile("mine/log.reg").find("\"LOG_Enabled_Service\"=dword:00000000\n"));
    EXPECT_EQ("{\"a\":\"b\"}", env.ReadFile("mine/quonel.language"));
    // a change goes to the target as well
    ASSERT_TRUE(env.WriteFile("mine/quonel.reg", mine));
    StartAndStop(env, reserved.Port());
    EXPECT_NE(std::string::npos, env.ReadFile("mine/quonel.reg").find("\"CCID_MaxSessions\"=dword:00000400\n"));
}

// An editor that rewrites a file in place again and again, as long as it lives: it empties
// the file, then writes the next of its versions (each in one write).
class InPlaceEditor {
public:
    InPlaceEditor(const std::string &Path, const std::vector<std::string> &Versions)
        : thread_([this, Path, Versions] {
              for (size_t n = 0; !stop_.load(); n++) {
                  int fd = open(Path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                  if (fd < 0)
                      break;
                  std::this_thread::sleep_for(std::chrono::microseconds(500));  // between its two steps
                  const std::string &v = Versions[n % Versions.size()];
                  bool whole = write(fd, v.data(), v.size()) == (ssize_t)v.size();
                  close(fd);
                  if (!whole)
                      break;
                  edits_++;
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~InPlaceEditor() { Stop(); }
    // Stops it (the file then holds one whole version); the edits it made.
    int Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return edits_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> edits_{0};
    std::thread thread_;
};

// A store file that an editor rewrites in place again and again while starts read it: each
// start reads one whole version, old or new, never an empty or half one. Both versions set a
// time zone out of range, so each start must refuse for that reason alone (naming its line),
// and nothing is written. The language file likewise: each start reads it, none says it was
// not read.
TEST(QuonelCCIDSettings, FileEditedInPlaceWhileTheStartReadsIsReadWhole)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    StartAndStop(env, reserved.Port());
    std::string general = ReplaceLine(env.ReadFile(kGeneralFile), "RTC_TimeZone_Hour",
                                      "\"RTC_TimeZone_Hour\"=dword:00000020");
    // of different lengths: a value's size and bytes must come from one version
    const std::vector<std::string> versions = {
        ReplaceLine(general, "SYS_Language", "\"SYS_Language\"=\"pt_br\""),
        ReplaceLine(general, "SYS_Language", "\"SYS_Language\"=\"en_us_longer\"")};
    ASSERT_NE(versions[0], versions[1]);
    ASSERT_TRUE(env.WriteFile(kGeneralFile, versions[0]));
    const int kRounds = 25;
    int refusedRight = 0;
    {
        InPlaceEditor editor(env.Path(kGeneralFile), versions);
        for (int round = 0; round < kRounds; round++) {
            ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root(), 60000);
            EXPECT_EQ(1, r.ExitCode()) << r.Err;
            bool right = r.Err.find("QuonelCCID: cannot start: RTC_TimeZone_Hour at line ") != std::string::npos &&
                         r.Err.find(" is 32; it must be") != std::string::npos;
            EXPECT_TRUE(right) << "round " << round << ":\n" << r.Err;
            refusedRight += right;
            if (!right)
                break;
        }
        EXPECT_LT(kRounds, editor.Stop()) << "the file was not edited while it was read";
    }
    EXPECT_EQ(kRounds, refusedRight);
    std::string after = env.ReadFile(kGeneralFile);
    EXPECT_TRUE(after == versions[0] || after == versions[1]) << after;

    // the language file, read by starts that go on
    ASSERT_TRUE(env.WriteFile(kGeneralFile, ReplaceLine(general, "RTC_TimeZone_Hour", "\"RTC_TimeZone_Hour\"=dword:00000000")));
    const std::vector<std::string> tables = {"{\"a\":\"b\"}", "{\"a\":\"b\",\"greeting\":\"ol\\u00e1\"}"};
    InPlaceEditor editor(env.Path(kLanguageFile), tables);
    for (int round = 0; round < 6; round++) {
        std::string out = StartAndStop(env, reserved.Port());
        EXPECT_EQ(std::string::npos, out.find("the language file")) << "round " << round << ":\n" << out;
    }
    EXPECT_LT(6, editor.Stop());
    std::string table = env.ReadFile(kLanguageFile);
    EXPECT_TRUE(table == tables[0] || table == tables[1]) << table;
}

// A start right after a stop reads the language file that stop just wrote (the empty file of
// an empty table) once: it is no editor's first step, and the start does not wait for it to
// grow a second old. So does a start after an empty file made by hand.
TEST(QuonelCCIDSettings, StartRightAfterAStopReadsTheLanguageFileOnce)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    StartAndStop(env, reserved.Port());
    ASSERT_TRUE(env.Exists(kLanguageFile));
    ASSERT_EQ("", env.ReadFile(kLanguageFile));
    const std::string folder = env.Path("etc/Varno/Quonel");
    struct Case {
        const char *Title;
        bool ByHand;  // made empty by hand just now (a new file), else as the last stop left it
    } cases[] = {{"the file the last stop wrote", false}, {"an empty file made by hand", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Title);
        if (c.ByHand) {
            ASSERT_EQ(0, unlink(env.Path(kLanguageFile).c_str()));
            ASSERT_TRUE(env.WriteFile(kLanguageFile, ""));
        } else {
            ASSERT_EQ(0, unlink(env.Path(kLanguageFile).c_str()));  // written anew at the next stop
            StartAndStop(env, reserved.Port());
        }
        OpenCounter opens(folder, "Quonel.Language", true);
        ASSERT_TRUE(opens.Ready());
        std::string out = StartAndStop(env, reserved.Port());
        EXPECT_EQ(std::string::npos, out.find("the language file")) << out;
        EXPECT_GE(3, opens.Count()) << "the language file was read again and again";
        EXPECT_EQ("", env.ReadFile(kLanguageFile));
    }
}

// A link to a file not made yet is followed by every writer alike: in a folder of the
// service's user the language file is made at the stop through it, as a missing file is;
// in another user's folder a store file is left alone, and the refused start says so in one
// line with that cause (not a lack of rights the user could grant).
TEST(QuonelCCIDSettings, LinkToAMissingFileIsWrittenOnlyInAFolderOfTheUser)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_EQ(0, mkdir(env.Path("mine").c_str(), 0700));
    ASSERT_TRUE(env.WriteFile(kLanguageFile, ""));
    ASSERT_EQ(0, unlink(env.Path(kLanguageFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("mine/quonel.language").c_str(), env.Path(kLanguageFile).c_str()));
    std::string out = StartAndStop(env, reserved.Port());
    EXPECT_TRUE(env.Exists("mine/quonel.language")) << out;
    EXPECT_EQ(std::string::npos, out.find("language file")) << out;
    struct stat st;
    ASSERT_EQ(0, lstat(env.Path(kLanguageFile).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ASSERT_EQ(0, mkdir(env.Path("theirs").c_str(), 0755));
    ASSERT_EQ(0, chown(env.Path("theirs").c_str(), nobody->pw_uid, 0));
    ASSERT_EQ(0, unlink(env.Path(kLogFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("theirs/log.reg").c_str(), env.Path(kLogFile).c_str()));
    std::map<std::string, std::string> before = Tree(env.Root());
    ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root(), 60000);
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_NE(std::string::npos,
              r.Err.find("QuonelCCID: cannot start: the settings store file " + env.Path(kLogFile) + " leads to " +
                         env.Path("theirs/log.reg") + ", which is a missing file in the folder " +
                         env.Path("theirs") + " of another user: it is left alone and not written"))
        << r.Err;
    EXPECT_EQ(1u, Count(r.Err, "of another user")) << r.Err;
    EXPECT_EQ(std::string::npos, r.Err.find("Permission denied")) << r.Err;
    EXPECT_EQ(std::string::npos, r.Err.find("write access")) << r.Err;
    EXPECT_EQ("", Changed(before, Tree(env.Root())));
}

// Temporary files that a killed write left go at the next start, wherever the write put
// them: the store's folders, the folder a linked values file leads to, next to the language
// file and the report pages; an empty one too (a stop killed while it saved an empty
// language table, just now). They carry the writer's mark: a file without it stays, however
// like one it looks (an administrator's ".values.reg.old123"), and so do a marked file of
// another user, a marked link, and the temporary file of a write still under way (its
// writer holds a lock on it: flock, or fcntl as lockf takes it).
TEST(QuonelCCIDSettings, LeftoverTemporaryFilesAreRemoved)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile("mine/group.reg", GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_TRUE(env.WriteFile(kGroupFile, ""));
    ASSERT_EQ(0, unlink(env.Path(kGroupFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("mine/group.reg").c_str(), env.Path(kGroupFile).c_str()));
    StartAndStop(env, reserved.Port());
    ASSERT_TRUE(env.Exists(kLanguageFile));
    const std::string work = "var/lib/Varno/Quonel/";
    const std::string leftovers[] = {kStore + "QuonelCCID/.values.reg.varno-tmp-a1B2c3",
                                     kStore + "Log/.values.reg.varno-tmp-ZZZZZZ",
                                     kStore + ".values.reg.varno-tmp-000000",
                                     "mine/.group.reg.varno-tmp-q7Rr2x",
                                     "etc/Varno/Quonel/.Quonel.Language.varno-tmp-Ab12Cd",
                                     work + ".WebInfo_Send.html.varno-tmp-x9y8z7",
                                     work + ".ConexCurl_dataRecv.html.varno-tmp-000aaa"};
    const std::string emptyLeftover = "etc/Varno/Quonel/.Quonel.Language.varno-tmp-Empty0";
    const std::string others[] = {kStore + "QuonelCCID/.values.reg.keep",  kStore + "Log/values.reg.a1B2c3",
                                  "etc/Varno/Quonel/.Quonel.Language.keep", "mine/.other.reg.varno-tmp-q7Rr2x",
                                  kStore + ".values.reg.backup",           kStore + ".values.reg.old123",
                                  kStore + "QuonelCCID/.values.reg.a1B2c3", "etc/Varno/Quonel/.Quonel.Language.Ab12Cd",
                                  kStore + "Log/.values.reg.varno-tmp-a1B2c"};
    for (const std::string &f : leftovers)
        ASSERT_TRUE(env.WriteFile(f, "\"CCID_Server\"=\"half a wri"));
    ASSERT_TRUE(env.WriteFile(emptyLeftover, ""));
    // the administrator's files, two hours old
    for (const std::string &f : others) {
        ASSERT_TRUE(env.WriteFile(f, "mine"));
        struct timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, env.Path(f).c_str(), old, 0));
    }
    // a marked link stays a link, and what it leads to stays
    const std::string markedLink = kStore + "QuonelCCID/.values.reg.varno-tmp-link00";
    ASSERT_TRUE(env.WriteFile("mine/victim", "mine"));
    ASSERT_EQ(0, symlink(env.Path("mine/victim").c_str(), env.Path(markedLink).c_str()));
    // a marked file of another user
    struct passwd *nobody = getpwnam("nobody");
    const std::string theirs = kStore + "Log/.values.reg.varno-tmp-NOBODY";
    bool otherUser = geteuid() == 0 && nobody;
    if (otherUser) {
        ASSERT_TRUE(env.WriteFile(theirs, "theirs"));
        ASSERT_EQ(0, chown(env.Path(theirs).c_str(), nobody->pw_uid, nobody->pw_gid));
    }
    // writes under way in another process: each holds its file's lock until its rename
    struct Busy {
        std::string File;
        int Kind;  // 0 flock, 1 fcntl (as lockf takes it), 2 an open file description's fcntl lock
    } busy[] = {{"etc/Varno/Quonel/.Quonel.Language.varno-tmp-Busy00", 0},
                {kStore + ".values.reg.varno-tmp-fcntl1", 1},
                {kStore + "QuonelCCID/.values.reg.varno-tmp-ofdlck", 2}};
    std::vector<int> held;
    for (const Busy &b : busy) {
        SCOPED_TRACE(b.File);
        ASSERT_TRUE(env.WriteFile(b.File, "{"));
        int fd = open(env.Path(b.File).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_LE(0, fd);
        held.push_back(fd);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (b.Kind == 0)
            ASSERT_EQ(0, flock(fd, LOCK_EX));
        else if (b.Kind == 1)
            ASSERT_EQ(0, lockf(fd, F_LOCK, 0));
        else
            ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &fl));
    }
    StartAndStop(env, reserved.Port());
    for (int fd : held)
        close(fd);
    for (const std::string &f : leftovers)
        EXPECT_FALSE(env.Exists(f)) << f;
    EXPECT_FALSE(env.Exists(emptyLeftover));
    for (const std::string &f : others)
        EXPECT_EQ("mine", env.ReadFile(f)) << f;
    struct stat st;
    ASSERT_EQ(0, lstat(env.Path(markedLink).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("mine", env.ReadFile("mine/victim"));
    if (otherUser)
        EXPECT_EQ("theirs", env.ReadFile(theirs));
    for (const Busy &b : busy)
        EXPECT_EQ("{", env.ReadFile(b.File)) << b.File;
}

// Where a values file is the administrator's link into a folder every user shares (sticky,
// as /tmp), the start removes nothing there: neither another user's files nor its own
// leftovers (that user could have put anything under such a name). Where the link leads
// through a link that another user made there (to a folder of root's), nothing is removed
// in that folder either, and nothing is written through it.
TEST(QuonelCCIDSettings, LeftoversInFoldersOthersCanWriteOrChangeStay)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_EQ(0, mkdir(env.Path("shared").c_str(), 0700));
    ASSERT_EQ(0, chmod(env.Path("shared").c_str(), 01777));
    ASSERT_EQ(0, mkdir(env.Path("rootonly").c_str(), 0700));
    // the general file (written at every start: the usage count) leads into the shared folder
    ASSERT_TRUE(env.WriteFile(kGeneralFile, ""));
    ASSERT_EQ(0, unlink(env.Path(kGeneralFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("shared/general.reg").c_str(), env.Path(kGeneralFile).c_str()));
    StartAndStop(env, reserved.Port());
    ASSERT_NE(std::string::npos, env.ReadFile("shared/general.reg").find("\"AppUse\""));
    // the language file leads through shared/x, which another user turned into a link to a
    // folder of root's
    ASSERT_TRUE(env.WriteFile("rootonly/Quonel.Language", ""));
    ASSERT_EQ(0, unlink(env.Path(kLanguageFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("shared/x/Quonel.Language").c_str(), env.Path(kLanguageFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("rootonly").c_str(), env.Path("shared/x").c_str()));
    ASSERT_EQ(0, lchown(env.Path("shared/x").c_str(), nobody->pw_uid, nobody->pw_gid));
    struct File {
        std::string Path;
        uid_t Owner;
    } kept[] = {{"shared/.general.reg.varno-tmp-NOBODY", nobody->pw_uid},
                {"shared/.general.reg.NOBODY", nobody->pw_uid},
                {"shared/.general.reg.varno-tmp-root00", 0},
                {"rootonly/.Quonel.Language.varno-tmp-AB12CD", 0},
                {"rootonly/.Quonel.Language.AB12CD", 0}};
    for (const File &f : kept) {
        ASSERT_TRUE(env.WriteFile(f.Path, "kept"));
        ASSERT_EQ(0, chown(env.Path(f.Path).c_str(), f.Owner, 0));
        struct timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, env.Path(f.Path).c_str(), old, 0));
    }
    std::map<std::string, std::string> before = Tree(env.Path("rootonly"));
    std::string out = StartAndStop(env, reserved.Port());
    for (const File &f : kept)
        EXPECT_EQ("kept", env.ReadFile(f.Path)) << f.Path;
    EXPECT_EQ("", Changed(before, Tree(env.Path("rootonly"))));
    std::string general = env.ReadFile("shared/general.reg");
    EXPECT_NE(std::string::npos, general.find("\"AppUse\"")) << general;
}

// A values file that is the administrator's link into a folder of root's standing in a
// folder of another user (one allowed to edit the settings, say), who swaps that folder with
// a link of theirs to a folder only root can write, as fast as they can, during every other
// start and stop: each such start runs, writing only in the folder it checked, or is
// refused; the root-only folder is never touched. The starts between, with the folder in
// its place, run and write there.
TEST(QuonelCCIDSettings, StoreLinkedIntoAFolderAnotherUserSwapsIsNeverRedirected)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_TRUE(env.WriteFile("rootonly/values.reg", "; root's own\n"));
    ASSERT_EQ(0, chmod(env.Path("rootonly").c_str(), 0700));
    const std::string conf = env.Path("theirs/conf"), swap = env.Path("theirs/swap");
    ASSERT_TRUE(env.WriteFile("theirs/conf/values.reg", ""));
    ASSERT_EQ(0, chmod(conf.c_str(), 0755));
    ASSERT_EQ(0, chmod(env.Path("theirs").c_str(), 0755));
    ASSERT_EQ(0, chown(env.Path("theirs").c_str(), nobody->pw_uid, nobody->pw_gid));
    ASSERT_EQ(0, symlink(env.Path("rootonly").c_str(), swap.c_str()));
    ASSERT_EQ(0, lchown(swap.c_str(), nobody->pw_uid, nobody->pw_gid));
    // the general file: read and written at every start (the usage count)
    ASSERT_TRUE(env.WriteFile(kGeneralFile, ""));
    ASSERT_EQ(0, unlink(env.Path(kGeneralFile).c_str()));
    ASSERT_EQ(0, symlink((conf + "/values.reg").c_str(), env.Path(kGeneralFile).c_str()));
    std::map<std::string, std::string> before = Tree(env.Path("rootonly"));
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false, swapping = false, idle = true;
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            idle = !swapping;
            changed.notify_all();
            changed.wait(lock, [&] { return stop || swapping; });
            if (stop)
                return;
            idle = false;
            while (swapping && !stop) {
                lock.unlock();
                if (renameat2(AT_FDCWD, conf.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0)
                    swaps++;
                lock.lock();
            }
        }
    });
    // swapping on or off; off: the folder back in its place
    auto swapDuring = [&](bool On) {
        std::unique_lock<std::mutex> lock(mutex);
        swapping = On;
        changed.notify_all();
        if (On)
            return;
        changed.wait(lock, [&] { return idle; });
        struct stat st;
        if (lstat(conf.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            EXPECT_EQ(0, renameat2(AT_FDCWD, conf.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE));
    };
    setenv("PCSCLITE_CSOCK_NAME", env.Path("no-pcscd.comm").c_str(), 1);
    const int kStarts = 40;
    int ran = 0, refused = 0, ranInPlace = 0;
    for (int n = 0; n < kStarts; n++) {
        SCOPED_TRACE("start " + std::to_string(n));
        swapDuring(n % 2 == 0);
        ServiceProcess::Service svc;
        // a bound against a hang only: a busy machine under a sanitizer takes its time
        if (svc.Start(reserved.Port(), env.Path("service.out"), 120000)) {
            int status = 0;
            long ms = 0;
            EXPECT_TRUE(svc.Stop(SIGTERM, 30000, &status, &ms));
            ran++;
            ranInPlace += n % 2;
        } else {
            int st = svc.ExitStatus();
            // refused over the folder it found swapped
            bool right = st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1 &&
                         svc.Output().find("QuonelCCID: cannot start: ") != std::string::npos &&
                         svc.Output().find(conf) != std::string::npos;
            EXPECT_TRUE(right) << svc.Output();
            refused += right;
        }
        EXPECT_EQ(std::string::npos, svc.Output().find("Sanitizer")) << svc.Output();
    }
    swapDuring(false);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    swapper.join();
    unsetenv("PCSCLITE_CSOCK_NAME");
    EXPECT_EQ("", Changed(before, Tree(env.Path("rootonly")))) << "written in the root-only folder";
    EXPECT_EQ(kStarts, ran + refused);
    EXPECT_EQ(kStarts / 2, ranInPlace) << "a start with the folder in its place did not run";
    EXPECT_NE(std::string::npos, env.ReadFile(conf + "/values.reg").find("\"AppUse\"")) << "not written where it leads";
    EXPECT_LT(0, swaps.load());
    std::printf("%d starts ran (%d while swapped), %d refused, %d swaps\n", ran, ran - ranInPlace, refused,
                swaps.load());
}

// A values file that leads through a link another user can change (one of theirs in a folder
// every user shares) to a file of root's: the start is refused without reading that file, so
// its refusal quotes nothing of it.
TEST(QuonelCCIDSettings, StoreBehindALinkAnotherUserCanChangeIsNeitherReadNorQuoted)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    const std::string secret = "SECRET-LINE of a file of root's\nsecond line\n";
    ASSERT_TRUE(env.WriteFile("rootonly/secret", secret));
    ASSERT_EQ(0, chmod(env.Path("rootonly").c_str(), 0700));
    ASSERT_EQ(0, mkdir(env.Path("shared").c_str(), 0700));
    ASSERT_EQ(0, chmod(env.Path("shared").c_str(), 01777));
    ASSERT_EQ(0, symlink(env.Path("rootonly/secret").c_str(), env.Path("shared/their-link").c_str()));
    ASSERT_EQ(0, lchown(env.Path("shared/their-link").c_str(), nobody->pw_uid, nobody->pw_gid));
    ASSERT_TRUE(env.WriteFile(kGeneralFile, ""));
    ASSERT_EQ(0, unlink(env.Path(kGeneralFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("shared/their-link").c_str(), env.Path(kGeneralFile).c_str()));
    std::map<std::string, std::string> before = Tree(env.Path("rootonly"));
    OpenCounter opens(env.Path("rootonly"), "secret");
    ASSERT_TRUE(opens.Ready());
    ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root(), 60000);
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_EQ(std::string::npos, r.Err.find("SECRET")) << r.Err;
    EXPECT_NE(std::string::npos,
              r.Err.find("QuonelCCID: cannot start: the store file " + env.Path(kGeneralFile) + " leads to " +
                         env.Path("shared/their-link") +
                         ", which is a link that another user can change: it is left alone and not read"))
        << r.Err;
    EXPECT_EQ(1u, Count(r.Err, "their-link")) << r.Err;
    EXPECT_EQ(0, opens.Count()) << "the file behind the link was opened";
    EXPECT_EQ("", Changed(before, Tree(env.Path("rootonly"))));
    // the language file the same way: the service runs, says why it did not read it, and
    // neither reads nor writes what is behind the link
    ASSERT_EQ(0, unlink(env.Path(kGeneralFile).c_str()));
    ASSERT_TRUE(env.WriteFile(kLanguageFile, ""));
    ASSERT_EQ(0, unlink(env.Path(kLanguageFile).c_str()));
    ASSERT_EQ(0, symlink(env.Path("shared/their-link").c_str(), env.Path(kLanguageFile).c_str()));
    const std::string custom = "var/lib/Varno/Quonel/Quonel.VersionCustomized";
    ASSERT_TRUE(env.WriteFile(custom, ""));
    ASSERT_EQ(0, unlink(env.Path(custom).c_str()));
    ASSERT_EQ(0, symlink(env.Path("shared/their-link").c_str(), env.Path(custom).c_str()));
    OpenCounter languageOpens(env.Path("rootonly"), "secret");  // (the comparison above read it)
    ASSERT_TRUE(languageOpens.Ready());
    std::string out = StartAndStop(env, reserved.Port());
    EXPECT_EQ(0, languageOpens.Count()) << "the file behind the link was opened";
    EXPECT_EQ(std::string::npos, out.find("SECRET")) << out;
    EXPECT_EQ(1u, Count(out, "QuonelCCID: the language file " + env.Path(kLanguageFile) + " was not read: it leads to " +
                                 env.Path("shared/their-link") + ", which is a link that another user can change"))
        << out;
    EXPECT_EQ(1u, Count(out, "QuonelCCID: the customisation file " + env.Path(custom) + " leads to " +
                                 env.Path("shared/their-link") +
                                 ", which is a link that another user can change: it is not read"))
        << out;
    EXPECT_EQ(2u, Count(out, "their-link")) << "said more than once:\n" << out;
    EXPECT_EQ("", Changed(before, Tree(env.Path("rootonly"))));
}

// A first start that cannot write its store (no room for a single byte here) says so with
// the file and the cause, and a start with room then writes the whole store.
TEST(QuonelCCIDSettings, FirstStartThatCannotWriteItsStoreSaysSo)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    std::string group = env.ReadFile(kGroupFile);
    // files limited to 0 bytes, the signal of a larger write ignored: a write fails as on a
    // full disk (standard error goes through a pipe, which the limit does not touch)
    ServiceProcess::RunResult r = ServiceProcess::Run(
        {"-c", "set -o pipefail; trap '' XFSZ; (ulimit -f 0; exec \"$0\") 2>&1 | cat >&2", VARNO_SERVICE_BIN},
        env.Root(), 60000, "/bin/bash");
    EXPECT_EQ(1, r.ExitCode()) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("QuonelCCID: cannot start: the settings store " + env.Path(kStore)))
        << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("/values.reg cannot be written: File too large. The disk (or the user's "
                                             "quota or file size limit) is full"))
        << r.Err;
    EXPECT_EQ(group, env.ReadFile(kGroupFile));
    StartAndStop(env, reserved.Port());
    EXPECT_NE(std::string::npos, env.ReadFile(kGeneralFile).find("\"PCSC\"=\"{\\\"VarnoComunica\\\""));
    EXPECT_NE(std::string::npos, env.ReadFile(kStore + "Except/values.reg").find("\"EXC_ReportEnabled\"=dword:00000001"));
}

// Fills the file system of Folder: a file of zeros as large as it takes. True when full.
bool FillDisk(const std::string &Folder)
{
    int fd = open((Folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == ENOSPC;
    std::vector<char> zeros(64 * 1024);
    for (size_t chunk = zeros.size(); chunk > 0; chunk /= 2)
        while (write(fd, zeros.data(), chunk) == (ssize_t)chunk) {
        }
    close(fd);
    return true;
}

// On a disk with no free byte or no free inode the service still runs, and each file it
// cannot write is said once on standard error, naming it, also at the stop: the store file
// that keeps the usage count, and a missing language file. The log keeps what it held.
TEST(QuonelCCIDSettings, FilesThatCannotBeWrittenOnAFullDiskAreSaid)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    std::string disk = env.Path("disk");
    ASSERT_EQ(0, mkdir(disk.c_str(), 0700));
    // a small file system of the test's own, seen by this test process and its children only
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,nr_inodes=2048,mode=0700") != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    struct Unmount {
        std::string Folder;
        ~Unmount() { umount2(Folder.c_str(), MNT_DETACH); }
    } unmount{disk};
    setenv("VARNO_ROOT", disk.c_str(), 1);
    ASSERT_TRUE(env.WriteFile("disk/" + kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    ASSERT_TRUE(env.WriteFile("disk/" + kLogFile, "\"LOG_Enabled_Service\"=dword:00000001\n"));
    StartAndStop(env, reserved.Port());
    const std::string general = disk + "/" + kGeneralFile, language = disk + "/" + kLanguageFile;
    std::string log = env.ReadFile(disk + "/" + kLogOutput);
    ASSERT_FALSE(log.empty());
    ASSERT_TRUE(env.Exists(language));
    const std::string full = " could not be written: No space left on device";
    struct Case {
        const char *Title;
        bool Inodes;         // no free inode, else no free byte
        bool NoLog = false;  // the log file is not there yet: it cannot be made
        bool NoLogFolder = false;  // nor is its folder
    } cases[] = {{"no free inode", true},
                 {"no free byte", false},
                 {"no free inode, no log file yet", true, true},
                 {"no free inode, no log folder yet", true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Title);
        ASSERT_EQ(0, unlink(language.c_str()));
        if (c.NoLog)
            ASSERT_EQ(0, unlink((disk + "/" + kLogOutput).c_str()));
        if (c.NoLogFolder)
            ASSERT_EQ(0, rmdir((disk + "/" + kLogOutput.substr(0, kLogOutput.rfind('/'))).c_str()));
        std::string usage = env.ReadFile(general);
        if (c.Inodes) {
            struct statvfs fs;
            ASSERT_EQ(0, statvfs(disk.c_str(), &fs));
            std::string options = "nr_inodes=" + std::to_string(fs.f_files - fs.f_ffree);
            ASSERT_EQ(0, mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, options.c_str())) << strerror(errno);
        } else {
            ASSERT_TRUE(FillDisk(disk));
        }
        std::string out = StartAndStop(env, reserved.Port());
        EXPECT_EQ(1u, Count(out, "the settings store file " + general + full)) << out;
        // a missing language file needs an inode, and bytes when its table is not empty
        EXPECT_EQ(env.Exists(language) ? 0u : 1u, Count(out, "the language file " + language + full)) << out;
        // the log is appended to: with no free inode its lines go; with no free byte those that
        // no longer fit the log's last page do not, which is said once
        if (c.NoLogFolder)  // the folder is what could not be made: said with its own cause
            EXPECT_EQ(1u, Count(out, "the log file " + disk + "/" + kLogOutput + " could not be written: the folder " +
                                         disk + "/" + kLogOutput.substr(0, kLogOutput.rfind('/')) +
                                         " could not be made: No space left on device"))
                << out;
        else if (c.NoLog)
            EXPECT_EQ(1u, Count(out, "the log file " + disk + "/" + kLogOutput + full)) << out;
        else
            EXPECT_GE(c.Inodes ? 0u : 1u, Count(out, "the log file " + disk + "/" + kLogOutput + full)) << out;
        EXPECT_EQ(usage, env.ReadFile(general));
        if (c.Inodes)
            EXPECT_FALSE(env.Exists(language));
        if (c.NoLog) {
            EXPECT_FALSE(env.Exists(disk + "/" + kLogOutput));
        } else {
            std::string now = env.ReadFile(disk + "/" + kLogOutput);
            EXPECT_EQ(0u, now.find(log)) << "the log lost what it held:\n" << now.substr(0, 2000);
            log = now;
        }
        // room again
        unlink((disk + "/fill").c_str());
        ASSERT_EQ(0, mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "nr_inodes=2048"));
        StartAndStop(env, reserved.Port());
        ASSERT_TRUE(env.Exists(language));
        log = env.ReadFile(disk + "/" + kLogOutput);
    }
}

// What LOG_Level's bits write into the log file: the banners come with the information bit
// 00000004; 04000000 gives the system log's start and stop lines and leaves the file empty.
TEST(QuonelCCIDSettings, LogLevelBitsWriteWhatTheReadmeSays)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(reserved.Port()))));
    struct Case {
        const char *Level;
        bool Banners;
    } cases[] = {{"0000000000000004", true}, {"0000000004000000", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Level);
        ASSERT_TRUE(env.WriteFile(kLogFile, std::string("\"LOG_Enabled_Service\"=dword:00000001\n\"LOG_Level\"=qword:") +
                                                c.Level + "\n"));
        unlink(env.Path(kLogOutput).c_str());
        StartAndStop(env, reserved.Port());
        std::string log = env.ReadFile(kLogOutput);
        EXPECT_EQ(c.Banners, log.find("############################# START THE APPLICATION") != std::string::npos) << log;
        EXPECT_EQ(c.Banners, log.find("############################# STOPPING THE APPLICATION") != std::string::npos)
            << log;
        if (!c.Banners) {
            EXPECT_EQ("", log);
        }
    }
}

}  // namespace
