// What the service program does with settings and files a user wrote by hand: a value of
// the wrong type, a key written twice, a huge value, CR LF line ends, settings that name
// something that is not there, customisation and language files it cannot use, and the
// clock of its log. Each test runs the built program with its own VARNO_ROOT and checks
// what it says on standard error and that the user's files keep every byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "CustomizeFile.h"
#include "ServiceProcess.h"
#include "VarnoTestEnv.h"

namespace {

const std::string kStore = "var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel/";
const std::string kGroupFile = kStore + "QuonelCCID/values.reg";
const std::string kLogFile = kStore + "Log/values.reg";
const std::string kGeneralFile = kStore + "values.reg";
const std::string kLanguageFile = "etc/Varno/Quonel/Quonel.Language";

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
};

// Runs the program (twice unless told) on the files and checks each refusal: exit 1, one line, the file
// byte for byte as written, and no log (a "0" read as a number would have turned it on).
void ExpectRefused(const Refusal &c, int Port)
{
    SCOPED_TRACE(c.Title);
    VarnoTestEnv env;
    if (c.File != kGroupFile)
        ASSERT_TRUE(env.WriteFile(kGroupFile, GroupFile(ServerJSON(Port))));
    ASSERT_TRUE(env.WriteFile(c.File, c.Text));
    std::string message = c.Message;
    size_t at = message.find('@');
    if (at != std::string::npos)
        message.replace(at, 1, env.Path(c.File));
    for (int run = 0; run < c.Runs; run++) {
        ServiceProcess::RunResult r = ServiceProcess::Run({}, env.Root());
        EXPECT_EQ(1, r.ExitCode()) << r.Err;
        EXPECT_NE(std::string::npos, r.Err.find("QuonelCCID: cannot start: " + message)) << r.Err;
        EXPECT_EQ(1u, Count(r.Err, "cannot start")) << r.Err;
        EXPECT_LT(r.Err.size(), 1024u) << r.Err;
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

// An error line quotes at most 200 characters of a setting, however large the value.
TEST(QuonelCCIDSettings, HugeValueGivesAShortError)
{
    ServiceProcess::ReservedPort reserved;
    std::string big(10 * 1024 * 1024, 'x');
    std::string deep = "{\"VarnoComunicaServer\":" + std::string(200000, '[') + "}";
    std::vector<Refusal> cases = {
        {"10 MB that is not JSON", kGroupFile, GroupFile(big),
         "CCID_Server is not valid JSON: '{' expected at character 1:\n  xxxxx"},
        {"10 MB server name, port out of range", kGroupFile,
         GroupFile("{\"VarnoComunicaServer\":[{\"Name\":\"" + big + "\",\"PortNumber\":70000,\"TypeConexao\":3}]}"),
         "CCID_Server, server \"" + std::string(200, 'x') + "\xE2\x80\xA6\": PortNumber \"70000\" is not a port"},
        {"10 MB JSON that names no server", kGroupFile, GroupFile("{\"Other\":\"" + big + "\"}"),
         "CCID_Server names no server to open"},
        {"10 MB JSON broken at its end", kGroupFile, GroupFile("{\"Other\":\"" + big + "\" \"x\":1}"),
         "CCID_Server is not valid JSON: ',' or '}' expected at character 10485773:\n  \xE2\x80\xA6xxxxx"},
        {"deeply nested", kGroupFile, GroupFile(deep), "CCID_Server is not valid JSON"},
    };
    for (Refusal &c : cases) {
        c.Exact = false;
        c.Runs = 1;  // 10 MB read again and again: one start says it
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

// The service writes a missing key into a file written with CR LF: every line keeps CR LF.
TEST(QuonelCCIDSettings, CRLFFileKeepsItsLineEnds)
{
    VarnoTestEnv env;
    ServiceProcess::ReservedPort reserved;
    std::string file = "; edited on another system\r\n\"CCID_PCSC\"=" + Quoted(kPCSC) + "\r\n\"CCID_Server\"=" +
                       Quoted(ServerJSON(reserved.Port())) + "\r\n";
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
    EXPECT_NE(std::string::npos, after.find("\"CCID_MaxSessions\"=dword:00000400\r\n")) << after;
    EXPECT_EQ(Count(after, "\n"), Count(after, "\r\n")) << after;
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

}  // namespace
