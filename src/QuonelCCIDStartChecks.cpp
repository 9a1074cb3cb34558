// The checks of the service's start (see QuonelCCIDStartChecks.h).
#include "QuonelCCIDStartChecks.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "TVarnoAppConfig.h"
#include "TVarnoCCIDServer.h"
#include "TVarnoCCIDServer_VarnoComunica.h"
#include "TVarnoConexIP.h"
#include "TVarnoDLL.h"
#include "TVarnoJSON.h"
#include "TVarnoLibApp.h"
#include "TVarnoPCSC.h"
#include "TVarnoPCSC_VarnoDLL.h"
#include "TVarnoRegistry.h"
#include "TVarnoRotPadroes.h"
#include "TVarnoRotPlatform.h"
#include "TVarnoService_Linux.h"
#include "TVarnoServiceWebInfo.h"

namespace {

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

// How long the start waits for a name lookup (a back-end's host), as long as the usage
// report's whole request may take: a DNS server that never answers holds the start no longer.
const int kNameLookupLimitMs = 5000;
// "the store file <path> ...": why the file could not be read (Err as GetFault gives it).
std::string StoreFileUnread(const char *Path, int Err)
{
    char left[2048];
    if (Err == EACCES && TVarnoRotPlatform::LeftAloneWhy(Path, left, sizeof(left))) {
        // nothing behind the link was read, so nothing of it is quoted
        char me[128] = "";
        TVarnoRotPlatform::ProcessUserName(me, sizeof(me));
        return std::string("the store file ") + left +
               ": it is left alone and not read, so the settings it holds are unknown. Put a regular file in its "
               "place, or a link to one reached through no link that another user can change (links in folders "
               "of " + (std::strcmp(me, "root") == 0 ? std::string() : std::string(me) + " or ") +
               "root that no other user can write)";
    }
    std::string why;
    if (Err == EISDIR)
        why = "is a folder, not a file";
    else if (Err == ENODEV)
        why = "is not a regular file";
    else if (Err == EAGAIN)
        why = "kept changing while it was read (for 3 s: a program or an editor is writing it)";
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
    char why[2048];
    if (TVarnoRotPlatform::LeftAloneWhy(Where.c_str(), why, sizeof(why))) {
        // a link or a file of another kind: no right or room would help
        char me[128] = "";
        TVarnoRotPlatform::ProcessUserName(me, sizeof(me));
        return std::string("the settings store file ") + why +
               ": it is left alone and not written, so the settings the store lacks cannot be kept. Put a "
               "regular file in its place, or a link to one (or to a file not made yet) in a folder of " +
               me;
    }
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

}  // namespace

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
            static const char *const kListenOn = "use \"localhost\", \"127.0.0.1\", \"0.0.0.0\" (every address), or "
                                                 "an address of one of its network interfaces";
            if (e.Host.empty()) {
                std::snprintf(buf, sizeof(buf),
                              "CCID_Server, server \"%s\": HostName is %s; it is the address the server listens on: "
                              "%s",
                              e.Name.c_str(), section.HasValue(i, "Hostname") ? "\"\"" : "missing", kListenOn);
                Why = buf;
                return false;
            }
            char ip[256] = "";
            if (!TVarnoConexIPUtil::IP_ResolvName(e.Host.c_str(), ip)) {
                std::snprintf(buf, sizeof(buf),
                              "CCID_Server, server \"%s\": HostName \"%s\" does not resolve to an IPv4 address "
                              "of this machine; %s",
                              e.Name.c_str(), Cap(e.Host).c_str(), kListenOn);
                Why = buf;
                return false;
            }
            if (TVarnoConexIPUtil::IsGroupAddress(ip)) {
                std::snprintf(buf, sizeof(buf),
                              "CCID_Server, server \"%s\": HostName \"%s\" (%s) is a broadcast or multicast "
                              "address, where no client can connect to a server; %s",
                              e.Name.c_str(), Cap(e.Host).c_str(), ip, kListenOn);
                Why = buf;
                return false;
            }
            e.Address = ip;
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

// The remote back-ends: TCP (TypeConexao 1) to a port from 1 to 65535, or the start is
// refused. Their hosts, each looked up once here (within kNameLookupLimitMs, all at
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
        char buf[768];
        std::string type = section.HasValue(i, "TypeConexao") ? Cap(RawValue(section, i, "TypeConexao")) : "";
        if (type != "1") {
            std::snprintf(buf, sizeof(buf), "CCID_PCSC, back-end VarnoComunica \"%s\": TypeConexao is %s%s%s%s",
                          Cap(r.Name).c_str(), type.empty() ? "missing" : "\"", type.c_str(), type.empty() ? "" : "\"",
                          type == "2" ? " (UDP), and no server of this system answers UDP: its servers take only TCP; "
                                        "set it to 1 (TCP)"
                                      : "; a back-end needs 1 (TCP)");
            Why = buf;
            return false;
        }
        std::string port = section.HasValue(i, "PortNumber") ? Cap(RawValue(section, i, "PortNumber")) : "9001";
        if (!ValidPort(port)) {
            std::snprintf(buf, sizeof(buf),
                          "CCID_PCSC, back-end VarnoComunica \"%s\": PortNumber \"%s\" is not a port; it must be a "
                          "whole number from 1 to 65535",
                          Cap(r.Name).c_str(), port.c_str());
            Why = buf;
            return false;
        }
        if (std::find(hosts.begin(), hosts.end(), r.Host) == hosts.end())
            hosts.push_back(r.Host);
        remotes.push_back(r);
    }
    std::vector<const char *> names;
    for (const std::string &h : hosts)
        names.push_back(h.c_str());
    std::vector<char> addresses(hosts.size() * VNIP_TEXT_ROOM);
    std::vector<int> resolved(hosts.size(), 0);
    std::vector<std::vector<std::string>> every(hosts.size());  // every address of each name
    TVarnoConexIPUtil::IP_ResolvNamesWithin((uint32_t)hosts.size(), names.data(), addresses.data(), resolved.data(),
                                            kNameLookupLimitMs, &VNServiceStopSignal, every.data());
    auto addressOf = [&](size_t k) { return &addresses[k * VNIP_TEXT_ROOM]; };
    for (size_t k = 0; k < hosts.size(); k++)
        TVarnoConexIPUtil::KeepResolved(hosts[k].c_str(), every[k]);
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

// The back-ends a session gets, made once now (and let go): a kind or key they cannot be made
// from refuses the start here, before anything is written, not at the first client.
bool StartCheck::SessionBackEnds()
{
    TVarnoMemory text;
    VNCONFIG->GetValueMem("CCID_PCSC", &text);
    TVarnoPCSC pcsc;
    pcsc.IsServer = 1;
    VNError rc = pcsc.CreatePCSC(text.GetTextSafe(), nullptr);
    (void)pcsc.ClosePCSC();
    if (rc == VNE_OK)
        return true;
    char buf[512];
    std::snprintf(buf, sizeof(buf),
                  "CCID_PCSC: its back-ends cannot be made (result=[%d]); check each entry's kind and keys", rc);
    Why = buf;
    return false;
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

namespace {

// Refuses the start with Why (said by the start's caller).
int RefuseFolders(const std::string &Why)
{
    gCheck.Why = Why;
    gCheckRan = true;
    gCheckPassed = false;
    return 0;
}

// The levels of the root that CheckFolders made, deepest last.
std::vector<std::string> gMadeFolders;

// A folder every user can add names to keeps other users off the names it holds only when
// it is sticky.
bool Sticky(uint32_t Mode)
{
    return (Mode & 01000) != 0;
}

// Refuses the start over the folder At (owner Owner, rights Mode) that another user owns or
// can write, with the fix.
int RefuseFolder(const std::string &At, const std::string &Owner, uint32_t Mode, const std::string &Top,
                 const char *Me)
{
    char buf[2048];
    bool theirs = Owner != Me && Owner != "root";
    bool mine = At == Top || At.compare(0, Top.size() + 1, Top + "/") == 0;
    std::string fix;
    if (mine || !Sticky(Mode)) {
        fix = std::string("Make it owned by ") + Me + " and writable by it alone (chown " + Me + " " + At +
              "; chmod go-w " + At + "), or set VARNO_ROOT to a folder only " + Me + " can write";
    } else {
        // a folder every user shares (such as /tmp) stays as it is: the root goes elsewhere
        fix = std::string("That folder is shared by every user and stays as it is: set VARNO_ROOT to a folder "
                          "only ") + Me + " can write, below folders that root or " + Me + " owns";
    }
    std::snprintf(buf, sizeof(buf),
                  "the folder %s (owner %s, mode %04o) %s; the service keeps its settings, log and files "
                  "below it, and whoever can write there could make it write to files of their choice. %s",
                  At.c_str(), Owner.c_str(), (unsigned)Mode,
                  theirs ? "belongs to another user" : "can be written by other users", fix.c_str());
    return RefuseFolders(buf);
}

}  // namespace

// The folders the service writes in: a folder that another user owns or can write lets that
// user put links there, which the service, as root, would follow to files of their choice.
// A root that is not there yet below a folder every user shares (sticky, such as /tmp) is
// made now, for the service's user alone, before another user can take its name; a relative
// root is looked at from the working folder, where the service will make it.
int CheckFolders()
{
    std::string root = VNRP.GetRootPath();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!root.empty() && root[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)))
            root = std::string(cwd) + (root == "." ? "" : (std::strcmp(cwd, "/") == 0 ? "" : "/") + root);
    }
    if (root == "/")
        root.clear();
    std::string top = root.empty() ? "/" : root;
    char me[128] = "";
    TVarnoRotPlatform::ProcessUserName(me, sizeof(me));
    if (!root.empty()) {
        // the root is reached from "/" one level at a time, through no link that another user
        // could change (a link of theirs in a folder every user shares, say); a root that is
        // not there yet below a folder every user shares is made there now, each level in the
        // one above it as that one was found
        TVarnoFolderWalk walk;
        int reached = TVarnoRotPlatform::WalkFolder(root.c_str(), 1, walk);
        if (!reached && walk.Refused == VNWALK_OPEN_FOLDER)
            return RefuseFolder(walk.Bad, walk.Owner, walk.Mode, top, me);
        if (!reached && walk.Refused == VNWALK_FOREIGN_LINK) {
            bool theirs = walk.Owner != "root" && walk.Owner != me;
            bool holderTheirs = walk.HolderOwner != "root" && walk.HolderOwner != me;
            std::string link = theirs ? " of another user (owner " + walk.Owner + ")" : std::string();
            const std::string &changer = theirs ? walk.Owner : walk.HolderOwner;
            char buf[2048];
            std::snprintf(buf, sizeof(buf),
                          "the folder %s is a link%s in %s (owner %s, mode %04o), a folder %s: %s could point it "
                          "at folders of their choice at any moment, so the service does not follow it. Set "
                          "VARNO_ROOT to a folder only %s can write, reached through no link that another user "
                          "can change",
                          walk.Bad.c_str(), link.c_str(), walk.Holder.c_str(), walk.HolderOwner.c_str(),
                          (unsigned)walk.HolderMode, holderTheirs ? "of another user" : "that other users can write",
                          changer.c_str(), me);
            return RefuseFolders(buf);
        }
        if (!reached && walk.Refused == VNWALK_CHANGED) {
            char buf[2048];
            std::snprintf(buf, sizeof(buf),
                          "the folder %s changed while the start looked at it (another user, or another program, "
                          "put something else in its place): the service does not follow it. Set VARNO_ROOT to a "
                          "folder only %s can write",
                          walk.Bad.c_str(), me);
            return RefuseFolders(buf);
        }
        if (reached && !walk.Missing.empty() && !walk.MissingFromLink && Sticky(walk.ReachedMode) &&
            (walk.ReachedMode & 0022) != 0 && (walk.ReachedOwner == "root" || walk.ReachedOwner == me)) {
            // the missing levels, from the shared folder down, each made and checked in turn
            int dir = walk.Fd;
            walk.Fd = -1;
            std::string at = walk.Reached;
            for (const std::string &name : walk.Missing) {
                int next = -1;
                int err = TVarnoRotPlatform::MakeOwnFolderAt(dir, name.c_str(), &next);
                TVarnoRotPlatform::CloseFolder(dir);
                dir = next;
                if (err == 0) {
                    at = at == "/" ? "/" + name : at + "/" + name;
                    gMadeFolders.push_back(at);
                    continue;
                }
                char buf[2048];
                std::snprintf(buf, sizeof(buf),
                              "the folder %s is not there, and it cannot be made in %s (owner %s, mode %04o), a "
                              "folder that every user shares: %s. Make the folder first, as %s and for %s alone "
                              "(mkdir -m 700 %s), or set VARNO_ROOT to a folder only %s can write",
                              root.c_str(), walk.Reached.c_str(), walk.ReachedOwner.c_str(),
                              (unsigned)walk.ReachedMode,
                              err == EEXIST ? "another user, or another program, took the name meanwhile"
                                            : std::strerror(err),
                              me, me, root.c_str(), me);
                return RefuseFolders(buf);
            }
            TVarnoRotPlatform::CloseFolder(dir);
        }
        TVarnoRotPlatform::CloseFolder(walk.Fd);
    }
    const std::string product = VNRP.myAPP_ProductName ? VNRP.myAPP_ProductName : "Quonel";
    const std::string store = root + "/var/lib/Varno/Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Varno/" + product;
    const std::string work = root + "/var/lib/Varno/" + product;
    char bad[1024] = "", owner[128] = "";
    uint32_t mode = 0;
    const std::string folders[] = {top,           store,           store + "/Log",       store + "/Except",
                                   store + "/Atualizador", store + "/QuonelCCID", work, work + "/Log",
                                   root + "/etc/Varno/" + product};
    for (const std::string &folder : folders) {
        bad[0] = owner[0] = 0;
        mode = 0;
        if (TVarnoRotPlatform::FolderIsOwn(folder.c_str(), top.c_str(), bad, sizeof(bad), owner, sizeof(owner),
                                           &mode))
            continue;
        return RefuseFolder(bad, owner, mode, top, me);
    }
    return 1;
}

void RemoveMadeFolders()
{
    // rmdir removes only an empty folder: whatever the start put there stays
    for (auto it = gMadeFolders.rbegin(); it != gMadeFolders.rend(); ++it)
        if (rmdir(it->c_str()) != 0)
            break;
    gMadeFolders.clear();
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
