// QuonelCCID: lends this machine's smart-card readers to client programs over TCP.
// Without switches the program is the service: it runs in the foreground until SIGTERM or
// SIGINT. "install" / "uninstall" write or remove its systemd unit.
//
// The service speaks to whoever runs it on standard error (under systemd: the journal):
// one line for each server that listens, one naming the back-ends of CCID_PCSC, a warning
// when pcsc-lite cannot reach pcscd, one line when it stops. A start that cannot go on
// says why (which setting, its value, what is wrong) and exits 1; the diagnostic log
// (LOG_Enabled_Service) is off by default and is no place for that.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "TVarnoAppConfig.h"
#include "TVarnoBuildInfo.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoConexHTTP.h"
#include "TVarnoConexIP.h"
#include "TVarnoDebug.h"
#include "TVarnoFont.h"
#include "TVarnoJSON.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoServiceWebInfo.h"
#include "TVarnoDLL.h"
#include "TVarnoRegistry.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoRotPlatform.h"
#include "TVarnoService_Linux.h"

namespace {

const char *const kProgram = "QuonelCCID";

void Usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: %s [install | uninstall | --help | --version]\n"
                 "\n"
                 "Lends this machine's smart-card readers (through pcscd) to client programs over TCP,\n"
                 "by default on 127.0.0.1 port 9001.\n"
                 "\n"
                 "  (no argument)  run the service in the foreground until SIGTERM or SIGINT\n"
                 "  install        copy the program to /usr/local/sbin and write the systemd unit\n"
                 "                 %s.service that runs it (as root)\n"
                 "  uninstall      remove that unit and that copy (as root); drop-ins of your own in\n"
                 "                 /etc/systemd/system/%s.service.d/ are left in place\n"
                 "  -h, --help     show this text\n"
                 "  -v, --version  show the version\n"
                 "\n"
                 "Settings (port, back-ends, log) live in the values.reg files of the store below\n"
                 "$VARNO_ROOT/var/lib/Varno/Registry; see README.md. The port has no authentication\n"
                 "and no encryption: keep it on the local host or a trusted network.\n"
                 "\n"
                 "Folders, without VARNO_ROOT (so the service needs root): /var/lib/Varno (the settings\n"
                 "store in Registry/, the work folder and the log in Quonel/), /etc/Varno/Quonel (the\n"
                 "language file), /opt/Varno/Quonel (the installation folder), temporary files in $TMPDIR\n"
                 "or /tmp. The installed unit sets VARNO_ROOT=/var/lib/%s.\n"
                 "\n"
                 "Environment:\n"
                 "  VARNO_ROOT           moves every one of those folders under it (temporary files to\n"
                 "                       $VARNO_ROOT/tmp), e.g. VARNO_ROOT=/srv/qccid\n"
                 "  VARNO_CUSTOMIZE_KEY  the key of the customisation files, 32 hex digits (without it a\n"
                 "                       built-in key that protects nothing)\n"
                 "  VARNO_SYSTEMD_DIR    install and uninstall: the unit's folder instead of\n"
                 "                       /etc/systemd/system (systemctl is then not run)\n"
                 "  VARNO_PROGRAM_DIR    install: the folder the program is copied to instead of\n"
                 "                       /usr/local/sbin\n",
                 kProgram, kProgram, kProgram, kProgram);
}

// At most VNCFG_QUOTE_MAX characters of a setting's text, then an ellipsis: an error line
// stays short whatever the value holds.
std::string Cap(const std::string &Text)
{
    TVarnoMemory out;
    TVarnoAppConfig::QuoteExcerpt(Text.data(), (int64_t)Text.size(), &out);
    return std::string(out.GetTextSafe(), out.GetLen());
}

// A configuration text shown with a caret under the character a parse stopped at: the
// part of the text around that character, at most VNCFG_QUOTE_MAX characters (control
// characters written \xNN), with an ellipsis where it was cut.
std::string ShowAt(const char *Text, int64_t At)
{
    size_t len = std::strlen(Text);
    size_t at = At < 0 ? 0 : (size_t)At > len ? len : (size_t)At;
    // back half the window, a character at a time
    size_t from = at;
    for (int n = 0; n < VNCFG_QUOTE_MAX / 2 && from > 0; n++) {
        from--;
        while (from > 0 && ((unsigned char)Text[from] & 0xC0) == 0x80)
            from--;
    }
    size_t to = from + TVarnoAppConfig::CharsPrefix(Text + from, len - from, VNCFG_QUOTE_MAX);
    TVarnoMemory shown;
    shown.AddString("  ");
    size_t caret = 2;
    if (from > 0) {
        shown.AddString("\xE2\x80\xA6");
        caret++;
    }
    caret += TVarnoAppConfig::AppendShown(Text + from, (at < to ? at : to) - from, &shown);
    if (at < to)
        TVarnoAppConfig::AppendShown(Text + at, to - at, &shown);
    if (to < len)
        shown.AddString("\xE2\x80\xA6");
    std::string line(shown.GetTextSafe(), shown.GetLen());
    line += "\n";
    line += std::string(caret, ' ');
    line += "^";
    return line;
}

// An object with no pair at all ("{}", spaces allowed): valid JSON that names nothing.
bool IsEmptyObject(const char *Text)
{
    const char *p = Text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    if (*p++ != '{')
        return false;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    if (*p++ != '}')
        return false;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    return *p == 0;
}

// "<Key> is not valid JSON: <what> at character <n>:" with the text and a caret.
std::string JSONError(const char *Key, const char *Part, const TVarnoJSON &Doc, const char *Whole,
                      int64_t Offset)
{
    char head[512];
    int64_t at = (Doc.ParseErrorAt < 0 ? 0 : Doc.ParseErrorAt) + Offset;
    std::snprintf(head, sizeof(head), "%s%s is not valid JSON: %s at character %" PRId64 ":\n", Part, Key,
                  Doc.ParseErrorWhat ? Doc.ParseErrorWhat : "malformed text", at + 1);
    return head + ShowAt(Whole, at);
}

// Where a section's raw text stands in the whole text (the parser keeps it verbatim).
int64_t OffsetOf(const char *Whole, const char *Part)
{
    const char *p = Part ? std::strstr(Whole, Part) : nullptr;
    return p ? (int64_t)(p - Whole) : 0;
}

// The raw value of an entry's key as the user wrote it (a quoted text without its quotes).
std::string RawValue(TVarnoJSON &Doc, uint32_t Index, const char *Key)
{
    TValueJSON *v = Doc.GetValueJSON(Index, Key);
    if (!v || !v->Value.FileData)
        return "null";
    return v->Value.GetTextSafe();
}

// A port as a whole number from 1 to 65535, written as digits (quoted or not).
bool ValidPort(const std::string &Text)
{
    if (Text.empty() || Text.size() > 5)
        return false;
    for (char c : Text)
        if (c < '0' || c > '9')
            return false;
    long v = std::strtol(Text.c_str(), nullptr, 10);
    return v >= 1 && v <= 65535;
}

// Why the library of a "VarnoDLL" back-end of CCID_PCSC cannot serve.
std::string LibraryNotLoaded(const char *FileName)
{
    char mapped[256] = "";
    if (!TVarnoDLL::MapLibraryName(FileName, mapped, sizeof(mapped)))
        std::snprintf(mapped, sizeof(mapped), "%s", FileName);
    std::string named = Cap(FileName);
    std::string file = Cap(mapped);
    std::string why = "CCID_PCSC, a \"VarnoDLL\" back-end: its library \"" + named + "\"";
    if (file != named)
        why += " (the file " + file + ")";
    why += " cannot be loaded: it is not in the system library folders, or is not a shared library; "
           "\"FileName\":\"winscard.dll\" is pcsc-lite's client library (libpcsclite.so.1)";
    return why;
}

// One network server that CCID_Server asks for.
struct ServerEntry {
    std::string Name;
    std::string Host;
    std::string Address;  // the address it listens on, dotted ("0.0.0.0": every one)
    uint32_t Port;
};

// How long the start waits for a name lookup (a back-end's host), as long as the usage
// report's whole request may take: a DNS server that never answers holds the start no longer.
const int kNameLookupLimitMs = 5000;

class StartCheck {
public:
    std::string Why;                     // what is wrong, when a check failed
    std::vector<ServerEntry> Servers;    // the network servers, in creation order
    std::vector<std::string> BackEnds;   // "VarnoDLL \"name\" (winscard.dll)", ...
    // Descriptors one session holds: its client connection, and one connection for each
    // back-end that reaches a daemon or a server (pcscd, a remote service).
    uint32_t DescriptorsPerSession = 1;
    // The sessions each server may hold (CCID_MaxSessions, or fewer when the descriptor
    // limit holds fewer; CapWarning then says so).
    uint32_t SessionCap = 0;
    std::string CapWarning;
    std::string LookupWarnings;          // the back-end hosts that do not resolve, one line each

    bool Store();
    // Why the store could not be written (or read) when the start refused without a reason.
    std::string NotWritten();
    // Every check of the settings, in order; false with Why at the first that fails.
    bool All()
    {
        return Store() && Ranges() && ServerConfig() && PCSCConfig() && RemoteBackEnds() && MaxSessions() && WebInfo();
    }
    bool Ranges();
    bool ServerConfig();
    bool PCSCConfig();
    bool RemoteBackEnds();
    bool MaxSessions();
    bool WebInfo();
};

// "the store file <path> ...": why the file could not be read (Err as GetFault gives it).
std::string StoreFileUnread(const char *Path, int Err)
{
    std::string why;
    if (Err == EISDIR)
        why = "is a folder, not a file";
    else if (Err == ENODEV)
        why = "is not a regular file";
    else if (Err == EFBIG)
        why = "is larger than " + std::to_string(VNREG_MAX_FILE_SIZE >> 20) + " MiB, more than the store reads";
    else
        why = std::string("cannot be read: ") + std::strerror(Err);
    return std::string("the store file ") + Path + " " + why +
           ", so the settings it holds are unknown; nothing is written and it is left exactly as it is. Make it "
           "a readable text file (the service then adds what it lacks), or move it away to start that group "
           "from its defaults";
}

// "the settings store <path> cannot be written: <cause>. ..." with advice that fits the cause.
std::string StoreNotWritten(const std::string &Where, int Err)
{
    std::string text = "the settings store " + Where + " cannot be written: " +
                       (Err ? std::strerror(Err) : "its settings could not be loaded") + ". ";
    if (Err == ENOSPC || Err == EDQUOT || Err == EFBIG)
        text += "The disk (or the user's quota or file size limit) is full: free some space and start again; the "
                "settings that were written are kept";
    else
        text += "The service keeps its settings there: give the user that runs it write access to that folder, or "
                "set VARNO_ROOT to a folder it can write";
    return text;
}

bool StartCheck::Store()
{
    char path[1024] = "", text[VNREG_MAX_LINE_QUOTE + 1] = "";
    int line = 0;
    size_t textLen = 0;
    if (TVarnoRegistry::GetUnreadableLine(path, sizeof(path), &line, text, sizeof(text), &textLen)) {
        TVarnoMemory quoted;
        TVarnoAppConfig::QuoteExcerpt(text, (int64_t)textLen, &quoted);
        char buf[2048];
        std::snprintf(buf, sizeof(buf),
                      "line %d of the store file %s cannot be read, so that setting is unknown; the file is "
                      "left exactly as it is:\n  %s\n"
                      "Mend the line and start again. A text value is written \"Name\"=\"text\", with every \" "
                      "and \\ inside the text written as \\\" and \\\\, for example\n"
                      "  \"CCID_Server\"=\"{\\\"VarnoComunicaServer\\\":[{\\\"Name\\\":\\\"Quonel PCSC Server\\\","
                      "\\\"HostName\\\":\\\"localhost\\\",\\\"PortNumber\\\":9001,\\\"TypeConexao\\\":3}]}\"",
                      line, path, quoted.GetTextSafe());
        Why = buf;
        return false;
    }
    char name[256] = "";
    int first = 0, second = 0;
    if (TVarnoRegistry::GetRepeatedValue(path, sizeof(path), name, sizeof(name), &first, &second)) {
        char buf[2048];
        std::snprintf(buf, sizeof(buf),
                      "lines %d and %d of the store file %s both set %s, so it is not known which one holds; the "
                      "file is left exactly as it is. Delete one of the two lines and start again",
                      first, second, path, Cap(name).c_str());
        Why = buf;
        return false;
    }
    if (VNCONFIG && VNCONFIG->StoredMismatch.GetLen()) {
        Why = VNCONFIG->StoredMismatch.GetTextSafe();
        return false;
    }
    int err = 0, writing = 0;
    if (TVarnoRegistry::GetFault(path, sizeof(path), &err, &writing)) {
        Why = writing ? StoreNotWritten(path, err) : StoreFileUnread(path, err);
        return false;
    }
    if (VNCONFIG && VNCONFIG->HasValue("CCID_Server") && VNCONFIG->HasValue("CCID_PCSC"))
        return true;
    Why = NotWritten();
    return false;
}

std::string StartCheck::NotWritten()
{
    char path[1024] = "";
    int err = 0, writing = 0;
    if (TVarnoRegistry::GetFault(path, sizeof(path), &err, &writing))
        return writing ? StoreNotWritten(path, err) : StoreFileUnread(path, err);
    // Nothing was noted: the store's folder, made now, tells why.
    char root[1024] = "";
    TVarnoRegistry::GetRootFolder(root, sizeof(root));
    VNHKEY key = nullptr;
    int rc = TVarnoRegistry::CreateKey(VNHKEY_LOCAL_MACHINE, "SOFTWARE\\Varno\\Quonel", VNKEY_READ_WRITE, &key);
    std::string where = root;
    if (rc == 0) {
        where = TVarnoRegistry::KeyFolder(key);
        if (access(where.c_str(), W_OK) != 0)
            rc = errno;
        TVarnoRegistry::CloseKey(key);
    }
    return StoreNotWritten(where, rc);
}

bool StartCheck::ServerConfig()
{
    TVarnoMemory text;
    if (!VNCONFIG->GetValueMem("CCID_Server", &text)) {
        Why = "CCID_Server cannot be read from the store";
        return false;
    }
    const char *whole = text.GetTextSafe();
    TVarnoJSON doc;
    if (!IsEmptyObject(whole) && !doc.LoadFromMemory(whole)) {
        Why = JSONError("CCID_Server", "", doc, whole, 0);
        return false;
    }
    int entries = 0;
    static const char *const kSections[] = {"VarnoUSBDeviceHost", "VarnoComunicaServer"};
    for (const char *sectionName : kSections) {
        const char *sectionText = doc.GetValue(0, sectionName);
        if (!sectionText)
            continue;
        TVarnoJSON section;
        if (!section.LoadFromMemory(sectionText)) {
            std::string part = std::string("the \"") + sectionName + "\" part of ";
            Why = JSONError("CCID_Server", part.c_str(), section, whole, OffsetOf(whole, sectionText));
            return false;
        }
        for (uint32_t i = 0; section.HasValue(i, "Name"); i++) {
            entries++;
            if (std::strcmp(sectionName, "VarnoComunicaServer") != 0)
                continue;
            ServerEntry e;
            e.Name = Cap(section.GetValue(i, "Name", ""));
            char buf[1024];
            std::string type = section.HasValue(i, "TypeConexao") ? Cap(RawValue(section, i, "TypeConexao")) : "";
            if (type != "3") {
                std::snprintf(buf, sizeof(buf),
                              "CCID_Server, server \"%s\": TypeConexao is %s%s%s; a server needs 3 (TCP)",
                              e.Name.c_str(), type.empty() ? "missing" : "\"", type.c_str(), type.empty() ? "" : "\"");
                Why = buf;
                return false;
            }
            std::string port = section.HasValue(i, "PortNumber") ? Cap(RawValue(section, i, "PortNumber")) : "9001";
            if (!ValidPort(port)) {
                std::snprintf(buf, sizeof(buf),
                              "CCID_Server, server \"%s\": PortNumber \"%s\" is not a port; it must be a whole "
                              "number from 1 to 65535",
                              e.Name.c_str(), port.c_str());
                Why = buf;
                return false;
            }
            e.Port = (uint32_t)std::strtoul(port.c_str(), nullptr, 10);
            e.Host = section.GetValue(i, "Hostname", "");
            e.Address = "0.0.0.0";
            if (!e.Host.empty()) {
                char ip[256] = "";
                if (!TVarnoConexIPUtil::IP_ResolvName(e.Host.c_str(), ip)) {
                    std::snprintf(buf, sizeof(buf),
                                  "CCID_Server, server \"%s\": HostName \"%s\" does not resolve to an IPv4 address "
                                  "of this machine; use \"localhost\", \"127.0.0.1\", or an address of one of its "
                                  "network interfaces",
                                  e.Name.c_str(), Cap(e.Host).c_str());
                    Why = buf;
                    return false;
                }
                e.Address = ip;
            }
            Servers.push_back(e);
        }
    }
    if (entries == 0) {
        Why = "CCID_Server names no server to open: it needs a \"VarnoComunicaServer\" part with at least one "
              "entry that has a \"Name\", for example\n  "
              "{\"VarnoComunicaServer\":[{\"Name\":\"Quonel PCSC Server\",\"HostName\":\"localhost\","
              "\"PortNumber\":9001,\"TypeConexao\":3}]}\n  it is:\n  ";
        Why += Cap(whole);
        return false;
    }
    return true;
}

bool StartCheck::PCSCConfig()
{
    TVarnoMemory text;
    if (!VNCONFIG->GetValueMem("CCID_PCSC", &text)) {
        Why = "CCID_PCSC cannot be read from the store";
        return false;
    }
    const char *whole = text.GetTextSafe();
    TVarnoJSON doc;
    if (!IsEmptyObject(whole) && !doc.LoadFromMemory(whole)) {
        Why = JSONError("CCID_PCSC", "", doc, whole, 0);
        return false;
    }
    for (const TVarnoPCSCBackendRow &row : TVarnoPCSC::BackendTable) {
        const char *sectionText = doc.GetValue(0, row.SectionKey);
        if (!sectionText)
            continue;
        TVarnoJSON section;
        if (!section.LoadFromMemory(sectionText)) {
            std::string part = std::string("the \"") + row.SectionKey + "\" part of ";
            Why = JSONError("CCID_PCSC", part.c_str(), section, whole, OffsetOf(whole, sectionText));
            return false;
        }
        for (uint32_t i = 0; section.HasValue(i, "Name"); i++) {
            std::string b = std::string(row.SectionKey) + " \"" + Cap(section.GetValue(i, "Name", "")) + "\"";
            if (row.TypePCSC == PCSC_BT_VarnoDLL) {
                std::string fileName = section.GetValue(i, "FileName", "winscard.dll");
                b += std::string(" (pcsc-lite, ") + Cap(fileName) + ")";
                // a library that is not there refuses the start before anything is written
                TVarnoDLL library;
                if (!library.Open(fileName.c_str())) {
                    Why = LibraryNotLoaded(fileName.c_str());
                    return false;
                }
            }
            else if (row.TypePCSC == PCSC_BT_VarnoComunica)
                b += std::string(" (") + Cap(section.GetValue(i, "HostName", "")) + " port " +
                     Cap(RawValue(section, i, "PortNumber")) + ")";
            BackEnds.push_back(b);
            if (row.TypePCSC == PCSC_BT_VarnoDLL || row.TypePCSC == PCSC_BT_VarnoComunica)
                DescriptorsPerSession++;
        }
    }
    if (BackEnds.empty()) {
        std::string kinds;
        for (const TVarnoPCSCBackendRow &row : TVarnoPCSC::BackendTable)
            kinds += std::string(kinds.empty() ? "" : ", ") + "\"" + row.SectionKey + "\"";
        Why = "CCID_PCSC names no back-end, so client sessions would see no reader: it needs at least one part "
              "among " + kinds + ", each with at least one entry that has a \"Name\" (\"VarnoDLL\" is this "
              "machine's readers through pcscd), for example\n  "
              "{\"VarnoDLL\":[{\"Name\":\"Quonel - Winscard\",\"FileName\":\"winscard.dll\"}]}\n  it is:\n  ";
        Why += Cap(whole);
        return false;
    }
    return true;
}

// The remote back-ends' hosts, each looked up once here (within kNameLookupLimitMs, all at
// once) and kept for every session, which then never waits on a lookup. A host that does not
// resolve is said once; its back-end gives no readers and the service runs on. A back-end
// that would reach this service's own server is refused: each session would connect to
// itself without end.
bool StartCheck::RemoteBackEnds()
{
    TVarnoMemory text;
    VNCONFIG->GetValueMem("CCID_PCSC", &text);
    TVarnoJSON doc, section;
    const char *sectionText = doc.LoadFromMemory(text.GetTextSafe()) ? doc.GetValue(0, "VarnoComunica") : nullptr;
    if (!sectionText || !section.LoadFromMemory(sectionText))
        return true;
    struct Remote {
        std::string Name, Host;
        int32_t Port, Type;
    };
    std::vector<Remote> remotes;
    std::vector<std::string> hosts;  // each once
    for (uint32_t i = 0; section.HasValue(i, "Name"); i++) {
        Remote r{section.GetValue(i, "Name", ""), section.GetValue(i, "Hostname", ""),
                 section.GetValue_Int(i, "PortNumber", 9001), section.GetValue_Int(i, "TypeConexao", 7)};
        if (std::find(hosts.begin(), hosts.end(), r.Host) == hosts.end())
            hosts.push_back(r.Host);
        remotes.push_back(r);
    }
    std::vector<const char *> names;
    for (const std::string &h : hosts)
        names.push_back(h.c_str());
    std::vector<char> addresses(hosts.size() * VNIP_TEXT_ROOM);
    std::vector<int> resolved(hosts.size(), 0);
    TVarnoConexIPUtil::IP_ResolvNamesWithin((uint32_t)hosts.size(), names.data(), addresses.data(), resolved.data(),
                                            kNameLookupLimitMs, &VNServiceStopSignal);
    auto addressOf = [&](size_t k) { return &addresses[k * VNIP_TEXT_ROOM]; };
    for (size_t k = 0; k < hosts.size(); k++)
        TVarnoConexIPUtil::KeepResolved(hosts[k].c_str(), resolved[k] ? addressOf(k) : nullptr);
    for (const Remote &r : remotes) {
        size_t k = (size_t)(std::find(hosts.begin(), hosts.end(), r.Host) - hosts.begin());
        char buf[1536];
        if (!resolved[k]) {
            std::snprintf(buf, sizeof(buf),
                          "%s: warning: CCID_PCSC, back-end VarnoComunica \"%s\": HostName \"%s\" does not resolve "
                          "to an IPv4 address (looked up at start for at most %d s): sessions get no readers from it "
                          "until it does; the service keeps running and looks the name up again in the background, "
                          "at most every 30 s, while sessions ask for it\n",
                          kProgram, Cap(r.Name).c_str(), Cap(r.Host).c_str(), kNameLookupLimitMs / 1000);
            if (LookupWarnings.find(buf) == std::string::npos)
                LookupWarnings += buf;
            continue;
        }
        if (r.Type != VNCONEX_SOCKET_TCP)
            continue;
        const std::string address = addressOf(k);
        for (const ServerEntry &e : Servers) {
            bool same = (int64_t)e.Port == (int64_t)r.Port &&
                        (e.Address == address || address == "0.0.0.0" ||
                         (e.Address == "0.0.0.0" && TVarnoConexIPUtil::IsLocalAddress(address.c_str())));
            if (!same)
                continue;
            std::snprintf(buf, sizeof(buf),
                          "CCID_PCSC, back-end VarnoComunica \"%s\": HostName \"%s\" (%s) port %d is this "
                          "service's own server \"%s\" (%s port %u): each session would connect to "
                          "itself without end; name the address and port of the service that has the readers",
                          Cap(r.Name).c_str(), Cap(r.Host).c_str(), address.c_str(), (int)r.Port, e.Name.c_str(),
                          e.Address.c_str(), (unsigned)e.Port);
            Why = buf;
            return false;
        }
    }
    return true;
}

// Keys whose number has a range: a value outside it is refused, never replaced.
bool StartCheck::Ranges()
{
    int32_t tz = VNCONFIG->GetValueInt("RTC_TimeZone_Hour");
    if (tz >= -12 && tz <= 14)
        return true;
    TVarnoMemory where;
    if (VNCONFIG->Regedit)
        VNCONFIG->Regedit->DescribeWhere("RTC_TimeZone_Hour", VNCFG_GRUPO_GERAL, &where);
    char buf[1536];
    std::snprintf(buf, sizeof(buf),
                  "RTC_TimeZone_Hour at %s is %d; it must be the hours from UTC of the log's clock, from -12 to 14; "
                  "the file is left exactly as it is",
                  where.GetLen() ? where.GetTextSafe() : "the store", (int)tz);
    Why = buf;
    return false;
}

// Reports go over HTTPS only: an address of another kind would send nothing, ever.
bool StartCheck::WebInfo()
{
    const char *url = VNCONFIG->GetValueStr(TWI_CONFIG_URL);
    if (!url || !*url || strncasecmp(url, "https://", 8) == 0)
        return true;
    Why = std::string(TWI_CONFIG_URL) + " \"" + Cap(url) +
          "\" is not an https:// address; reports are sent over HTTPS only (leave it empty to send none)";
    return false;
}

// Descriptors kept free beside the sessions: each server's listener and spare, and the
// few the service opens as it runs (log file, pcscd probe, USB, web reports).
const uint32_t kDescriptorsPerServer = 2;
const uint32_t kDescriptorsHeadroom = 16;

bool StartCheck::MaxSessions()
{
    int32_t cap = VNCONFIG->GetValueInt("CCID_MaxSessions");
    char buf[768];
    if (cap < 1) {
        std::snprintf(buf, sizeof(buf), "CCID_MaxSessions is %d; it must be 1 or more (the default is %d)", (int)cap,
                      VNCCID_DEFAULT_MAX_SESSIONS);
        Why = buf;
        return false;
    }
    // What the descriptors can hold: those of the limit (raised to the hard limit at
    // start) and, beyond any limit, those the system lets one process have.
    uint64_t soft = 0, hard = 0;
    (void)TVarnoRotPlatform::RaiseDescriptorLimit(&soft, &hard);  // the limits in force either way
    uint64_t ceiling = TVarnoRotPlatform::SystemDescriptorCeiling();
    uint64_t servers = Servers.empty() ? 1 : Servers.size();
    uint64_t kept = (uint64_t)TVarnoRotPlatform::CountOpenDescriptors() + servers * kDescriptorsPerServer +
                    kDescriptorsHeadroom;
    auto fitting = [&](uint64_t limit) -> uint64_t {
        return limit > kept ? (limit - kept) / DescriptorsPerSession / servers : 0;
    };
    uint64_t most = fitting(ceiling);
    if ((uint64_t)cap > most) {
        std::snprintf(buf, sizeof(buf),
                      "CCID_MaxSessions is %d, more sessions than this system lets one process hold: each session "
                      "takes %u descriptors and a process may hold at most %" PRIu64
                      " (fs.nr_open); set it to %" PRIu64 " or less (the default is %d)",
                      (int)cap, (unsigned)DescriptorsPerSession, ceiling, most, VNCCID_DEFAULT_MAX_SESSIONS);
        Why = buf;
        return false;
    }
    uint64_t fits = fitting(soft);
    if (fits == 0) {
        std::snprintf(buf, sizeof(buf),
                      "the descriptor limit (%" PRIu64 " open files) leaves room for no client session; raise it "
                      "(LimitNOFILE= in the unit, ulimit -n in a shell)",
                      soft);
        Why = buf;
        return false;
    }
    SessionCap = (uint32_t)cap;
    if ((uint64_t)cap > fits) {
        SessionCap = (uint32_t)fits;
        std::snprintf(buf, sizeof(buf),
                      "%s: the descriptor limit (%" PRIu64 " open files) holds %u sessions%s, not the %d of "
                      "CCID_MaxSessions: at most %u are served; raise the limit (LimitNOFILE= in the unit, "
                      "ulimit -n in a shell) to serve more\n",
                      kProgram, soft, (unsigned)fits, servers > 1 ? " per server" : "", (int)cap, (unsigned)fits);
        CapWarning = buf;
    }
    return true;
}

// The settings as the start checked them, before it wrote anything (see CheckSettings).
StartCheck gCheck;
bool gCheckRan = false;
bool gCheckPassed = false;

// Run by the start once the settings are loaded and before anything is written: a setting
// the service cannot use refuses the start, and the store, the log and the usage history are
// left exactly as they were.
int CheckSettings(int Loaded)
{
    gCheckRan = true;
    gCheckPassed = VNCONFIG && gCheck.All() && Loaded;
    return gCheckPassed ? 1 : 0;
}

// The back-ends a session would get, made once now: a failure here would close every client
// at once later. Also says when pcsc-lite cannot reach pcscd (the service keeps running:
// clients see the readers once pcscd runs).
bool TrySessionBackEnds(TVarnoCCIDServer &Server, std::string &Why, std::string &Warning)
{
    TVarnoMemory text;
    VNCONFIG->GetValueMem("CCID_PCSC", &text);
    TVarnoPCSC pcsc;
    pcsc.IsServer = 1;
    VNError rc = pcsc.CreatePCSC(text.GetTextSafe(), Server.VarnoUSBList);
    if (rc != VNE_OK) {
        char buf[512];
        std::snprintf(buf, sizeof(buf),
                      "CCID_PCSC: its back-ends cannot be made (result=[%d]); check each entry's kind and keys", rc);
        Why = buf;
        return false;
    }
    for (uint32_t i = 0; i < pcsc.PCSCList.Count; i++) {
        TVarnoPCSCBase *b = static_cast<TVarnoPCSCBase *>(pcsc.PCSCList.GetItem(i));
        if (!b || b->TypePCSC != PCSC_BT_VarnoDLL)
            continue;
        uint32_t hContext = 0;
        uint32_t sc = b->SCardEstablishContext(2 /* SCARD_SCOPE_SYSTEM */, nullptr, nullptr, &hContext);
        auto *dll = dynamic_cast<TVarnoPCSC_VarnoDLL *>(b);
        if (sc != 0 && dll && !dll->library.IsLoaded) {
            // the library itself is missing: no pcscd would help
            Why = LibraryNotLoaded(dll->FileNameDLL.GetTextSafe());
            (void)pcsc.ClosePCSC();
            return false;
        }
        if (sc == 0) {
            b->SCardReleaseContext(hContext);
        } else {
            char buf[512];
            std::snprintf(buf, sizeof(buf),
                          "%s: warning: pcsc-lite cannot reach pcscd (%s, 0x%08X): clients see no readers until "
                          "pcscd runs; the service keeps running\n",
                          kProgram, TVarnoPCSCBase::ResultSCToText(sc), (unsigned)sc);
            Warning = buf;
        }
    }
    (void)pcsc.ClosePCSC();  // a probe: its back-ends go with it whatever the result
    return true;
}

// How to give pcscd room for the sessions of a server whose cap is Cap, as a drop-in for
// Debian's pcscd.service: clients (--max-thread) above the cap, as many card handles on one
// reader (--max-card-handle-per-reader), and the descriptors they take (LimitNOFILE: one
// per client, beside those of pcscd itself and its readers; a pcscd that runs out of them
// spins and answers no one). The packaged ExecStart= carries $PCSCD_ARGS (the options an
// administrator sets in /etc/default/pcscd, read through its EnvironmentFile=): the new one
// keeps them, before the limits, so that the limits hold. The restart that brings it in
// force ends what pcscd holds, the cards of every session included.
std::string PcscdAdvice(uint32_t Cap)
{
    uint64_t clients = (uint64_t)Cap + 200;
    char buf[1024];
    std::snprintf(buf, sizeof(buf),
                  "raise pcscd's limits above CCID_MaxSessions (%u) with a drop-in for pcscd.service "
                  "(/etc/systemd/system/pcscd.service.d/quonelccid.conf, then systemctl daemon-reload and "
                  "systemctl restart pcscd) of the lines \"[Service]\", \"LimitNOFILE=%" PRIu64
                  "\", \"ExecStart=\" and \"ExecStart=/usr/sbin/pcscd --foreground --auto-exit $PCSCD_ARGS "
                  "--max-thread=%" PRIu64 " --max-card-handle-per-reader=%" PRIu64
                  "\"; restarting pcscd fails every session that holds a card (its calls answer error 4, the "
                  "PC/SC service stopped): restart it when no client holds a card (a maintenance window), or "
                  "before this service starts",
                  (unsigned)Cap, clients + 1024, clients, clients);
    return buf;
}

// Connections the servers closed at once, said on standard error: each kind at most every
// 10 s while the service runs, and whatever was not said yet when it stops.
class ClosedAtOnceLines {
public:
    void Say(TVarnoCCIDServer &Server, bool AtStop)
    {
        uint64_t refused = 0, noDescriptor = 0;
        uint32_t cap = 0;
        Server.CountClosedAtOnce(&refused, &noDescriptor, &cap);
        uint64_t now = VNRP.GetTickCount();
        if (Due(refused, RefusedShown, LastRefusedMs, now, AtStop)) {
            std::fprintf(stderr,
                         "%s: CCID_MaxSessions (%u) sessions are open: %" PRIu64
                         " new connection%s closed at once\n",
                         kProgram, (unsigned)cap, refused - RefusedShown,
                         refused - RefusedShown == 1 ? " was" : "s were");
            RefusedShown = refused;
            LastRefusedMs = now;
        }
        // Likewise when the process ran out of descriptors before the cap was reached; the
        // limit is the one in force now (it may have been changed since the start).
        if (Due(noDescriptor, NoDescriptorShown, LastNoDescriptorMs, now, AtStop)) {
            uint64_t limit = TVarnoRotPlatform::DescriptorLimit();
            std::fprintf(stderr,
                         "%s: no descriptor is left (limit %" PRIu64 " open files): %" PRIu64
                         " new connection%s closed at once\n",
                         kProgram, limit, noDescriptor - NoDescriptorShown,
                         noDescriptor - NoDescriptorShown == 1 ? " was" : "s were");
            NoDescriptorShown = noDescriptor;
            LastNoDescriptorMs = now;
        }
        std::fflush(stderr);
    }

private:
    static bool Due(uint64_t Count, uint64_t Shown, uint64_t LastMs, uint64_t Now, bool AtStop)
    {
        return Count > Shown && (AtStop || LastMs == 0 || Now - LastMs >= 10000);
    }
    uint64_t RefusedShown = 0, NoDescriptorShown = 0;
    uint64_t LastRefusedMs = 0, LastNoDescriptorMs = 0;
};

}  // namespace

// The service module: runs the CCID server until the service is told to stop.
class TQuonelCCID : public TVarnoService {
public:
    TQuonelCCID()
    {
        Name = "QuonelCCID";
        DisplayName = "QuonelCCID";
        AllowPause = 0;
        Dependencies = "pcscd";
        ServiceStartName = "quonelccid";
    }
    void ServiceExecute() override;
    // Result of the start (0 when the servers opened); StartFailure says why not.
    VNError StartResult = 0;
    // Sessions the stop left waiting inside PC/SC calls (see TVarnoCCIDServer).
    uint32_t AbandonedSessions = 0;
    std::string StartFailure;
};

TQuonelCCID *_QuonelCCID = nullptr;

// Control callback: passes the code to the module's controller.
static void ServiceController(uint32_t CtrlCode)
{
    if (_QuonelCCID)
        _QuonelCCID->Controller(CtrlCode);
}

typedef void (*TServiceController)(uint32_t CtrlCode);
TServiceController GetServiceController()
{
    return ServiceController;
}

void TQuonelCCID::ServiceExecute()
{
    static const char *fn = "TQuonelCCID::ServiceExecute";
    TVarnoCCIDServer server;
    VNLOG(VNLVL_INFO, fn, "<%s>\n", fn);
    // Where the settings are, first: a start that fails below is mended there.
    char store[1024] = "";
    TVarnoRegistry::GetRootFolder(store, sizeof(store));
    std::fprintf(stderr, "%s: settings in %s/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/Quonel\n", kProgram, store);
    StartCheck &check = gCheck;
    if (!gCheckRan && VNCONFIG) {
        gCheckRan = true;
        gCheckPassed = check.All();
    }
    VNError result = VNE_OK;
    if (!VNCONFIG || !gCheckPassed || TVarnoAPP_StartRefused) {
        // a refusal with no setting to blame: the store could not be read or written
        StartFailure = !VNCONFIG ? "the configuration could not be created"
                       : check.Why.empty() ? check.NotWritten()
                                           : check.Why;
        result = VNE_INVALID_PARAM;
    }
    // A stop asked while the program started (during the usage report, say): no listener
    // is opened and nothing says "listening".
    ProcessRequests(0);
    bool stoppedEarly = result == VNE_OK && Terminated.load();
    if (stoppedEarly)
        result = VNE_NOT_READY;
    if (result == VNE_OK) {
        // Said before the servers open, so that it stands above the lines naming the cap.
        std::fputs(check.CapWarning.c_str(), stderr);
        TVarnoCCIDServer_VarnoComunica::SessionsThatFit = check.SessionCap;
        result = server.Start();
        if (result != VNE_OK) {
            char address[16] = "", buf[1024];
            uint32_t port = 0;
            int err = 0;
            if (TVarnoConexServerIP::LastListenFailure(address, &port, &err)) {
                std::string name = "?";
                for (const ServerEntry &e : check.Servers)
                    if (e.Port == port)
                        name = e.Name;
                std::snprintf(buf, sizeof(buf), "CCID_Server, server \"%s\": cannot listen on %s port %u: %s%s",
                              name.c_str(), address, (unsigned)port, std::strerror(err),
                              err == EADDRINUSE ? " (another program, or another copy of this service, holds "
                                                  "that port; stop it or change PortNumber)"
                              : err == EADDRNOTAVAIL ? " (HostName is not an address of this machine)"
                              : err == EACCES ? " (ports below 1024 need privileges)"
                                              : "");
                StartFailure = buf;
            } else {
                std::snprintf(buf, sizeof(buf), "the servers of CCID_Server could not be opened, result=[%d]",
                              (int)result);
                StartFailure = buf;
            }
        }
    }
    std::string warning;
    if (result == VNE_OK && !TrySessionBackEnds(server, StartFailure, warning))
        result = VNE_INVALID_PARAM;
    StartResult = stoppedEarly ? VNE_OK : result;
    if (result == VNE_OK) {
        std::string status;
        size_t n = 0;
        for (uint32_t i = 0; i < server.CCIDList.Count; i++) {
            auto *c = dynamic_cast<TVarnoCCIDServer_VarnoComunica *>(
                static_cast<TVarnoCCIDServerBase *>(server.CCIDList.GetItem(i)));
            if (!c || !c->VarnoConexServer)
                continue;
            const char *name = n < check.Servers.size() ? check.Servers[n].Name.c_str() : "";
            n++;
            const char *address = c->VarnoConexServer->HostIPV4.GetTextSafe();
            unsigned port = (unsigned)c->VarnoConexServer->PortNumber;
            std::fprintf(stderr, "%s: server \"%s\" listening on %s port %u (at most %u sessions)\n", kProgram,
                         name, *address ? address : "0.0.0.0", port, (unsigned)c->MaxSessions);
            if (*address && TVarnoConexServerIP::AddressIsHere(address) == 0)
                std::fprintf(stderr,
                             "%s: server \"%s\": %s is not an address of this machine yet: clients reach the "
                             "server once a network interface has it\n",
                             kProgram, name, address);
            char item[128];
            std::snprintf(item, sizeof(item), "%s%s:%u", status.empty() ? "listening on " : ", ",
                          *address ? address : "0.0.0.0", port);
            status += item;
        }
        std::string backEnds;
        for (const std::string &b : check.BackEnds)
            backEnds += (backEnds.empty() ? "" : ", ") + b;
        std::fprintf(stderr, "%s: back-ends of CCID_PCSC: %s\n", kProgram, backEnds.c_str());
        std::fputs(check.LookupWarnings.c_str(), stderr);
        std::fputs(warning.c_str(), stderr);
        std::fflush(stderr);
        TVarnoServiceApplication::NotifyReady(status.c_str());
    }
    ClosedAtOnceLines closedLines;
    bool pcscdLimitShown = false, pcscdSilentShown = false;
    while (result == 0 && !Terminated.load()) {
        ProcessRequests(0);
        if (Terminated.load())
            break;
        VNRP.Sleep(100);
        closedLines.Say(server, false);
        // pcscd serving no more clients is the real bound on the sessions that use readers,
        // and a pcscd out of descriptors answers no new client at all: each said once, with
        // the way to raise pcscd's limits.
        uint32_t cap = 0;
        server.CountClosedAtOnce(nullptr, nullptr, &cap);
        if (!pcscdLimitShown && TVarnoPCSC_VarnoDLL::CountRefusedClients() != 0) {
            std::fprintf(stderr,
                         "%s: pcscd refused a new client: its client limit (--max-thread, 200 by default) is "
                         "reached, and sessions that use readers are answered with an error until others end; "
                         "each such session is one pcscd client: %s\n",
                         kProgram, PcscdAdvice(cap).c_str());
            std::fflush(stderr);
            pcscdLimitShown = true;
        }
        if (!pcscdSilentShown && TVarnoPCSC_VarnoDLL::CountUnansweredClients() != 0) {
            std::fprintf(stderr,
                         "%s: pcscd did not answer a new client within %u s: sessions that use readers get "
                         "SCARD_E_TIMEOUT until it answers again; pcscd may have run out of descriptors "
                         "(\"Too many open files\" in its journal): %s\n",
                         kProgram, (unsigned)(TVarnoPCSC_VarnoDLL::AnswerLimitMs.load() / 1000),
                         PcscdAdvice(cap).c_str());
            std::fflush(stderr);
            pcscdSilentShown = true;
        }
    }
    if (result == VNE_OK)
        TVarnoServiceApplication::NotifyStopping();
    // The components end here, before the program's end releases the configuration and
    // the logger their threads use: listener closed, sessions ended (cards disconnected,
    // contexts released), threads joined.
    (void)server.Stop();  // the program ends either way; Stop logs its failures
    AbandonedSessions = server.AbandonedSessions;
    // The listeners are closed: what they closed at once and was not said yet is said now.
    if (result == VNE_OK)
        closedLines.Say(server, true);
    if (result == VNE_OK || stoppedEarly)
        std::fprintf(stderr, "%s: stopped\n", kProgram);
    VNLOG(VNLVL_INFO, fn, "</%s result=[%d]>\n", fn, (int)result);
}

int main(int argc, char **argv)
{
    // Under systemd each line on standard error carries its priority for the journal.
    (void)TVarnoServiceApplication::TagStderrForJournal(kProgram);
    int sw = TVarnoServiceApplication::ParseSwitch(argc, argv);
    if (sw == VNSWITCH_UNKNOWN || argc > 2) {
        std::fprintf(stderr, "%s: unknown switch \"%s\"\n\n", kProgram, argv[argc > 2 && sw != VNSWITCH_UNKNOWN ? 2 : 1]);
        Usage(stderr);
        return 2;
    }
    if (sw == VNSWITCH_HELP) {
        Usage(stdout);
        return 0;
    }
    if (sw == VNSWITCH_VERSION) {
        std::printf("%s %s\n", kProgram, VARNO_PRODUCT_VERSION);
        return 0;
    }
    if (sw == VNSWITCH_INSTALL || sw == VNSWITCH_UNINSTALL) {
        // Install and uninstall write the unit and the program, nothing else: the settings
        // store is the service's, made under its own folder when it first starts.
        TVarnoServiceApplication installer;
        TQuonelCCID service;
        return installer.Run(&service, argc, argv);
    }
    // Each client session holds descriptors: the whole hard limit is taken at once (what
    // it still cannot hold is said when the servers start).
    (void)TVarnoRotPlatform::RaiseDescriptorLimit(nullptr, nullptr);
    // The stop signals are taken from the very start: one that arrives while the program
    // starts ends the service loop at once.
    TVarnoServiceApplication app;
    if (!app.Initialize())
        std::fprintf(stderr, "%s: the stop signals could not be installed\n", kProgram);
    TVarnoFontList_InstallAppHooks();
    TVarnoConexHTTP_InstallWebInfoHooks();
    // A stop asked during the start-time report ends the report's wait at once.
    TVarnoConexHTTPPlatform::StopFlag = &VNServiceStopSignal;
    TVarnoPCSC_InstallAppHooks();
    TVarnoAPP_CheckSettingsHook = CheckSettings;
    TVarnoAPP_Start(1);
    int exitCode = 0;
    uint32_t abandoned = 0;
    try {
        TQuonelCCID service;
        _QuonelCCID = &service;
        exitCode = app.Run(&service, argc, argv);
        abandoned = service.AbandonedSessions;
        _QuonelCCID = nullptr;
        if (exitCode == 0 && service.StartResult != 0) {
            // Said here too: the log is off by default, and the caller (a user, systemd)
            // must see that the service did not run.
            std::fprintf(stderr, "%s: cannot start: %s\n", kProgram, service.StartFailure.c_str());
            exitCode = 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        _QuonelCCID = nullptr;
        exitCode = 1;
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected exception\n", kProgram);
        _QuonelCCID = nullptr;
        exitCode = 1;
    }
    if (abandoned != 0) {
        // Session threads are still inside PC/SC calls and use the configuration and the
        // logger: the process ends here, and its end closes their connections to pcscd.
        // The lines queued for a serial port or standard output get a moment to go out.
        if (_VNDEBUG)
            for (int i = 0; i < _VNDEBUG->Count(); i++)
                if (TVarnoDebugConfig *out = _VNDEBUG->GetOutput(i))
                    (void)out->Drain(500);
        std::fflush(nullptr);
        _exit(exitCode);
    }
    TVarnoAPP_Destroy();
    return exitCode;
}
