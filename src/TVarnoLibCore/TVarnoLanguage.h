#pragma once
// The language table: the installation's language code (SYS_Language) and a table of texts
// kept as a JSON document in the file <configuration folder>/<product name>.Language. The
// file is one line: line breaks of the JSON text are written as the two characters "\n".
// The program has one instance, VNLANGUAGE: the start loads it, the end saves it.
#include "TVarnoDefs.h"
#include "TVarnoJSON.h"
#include "TVarnoMemory.h"

// Largest language file read; a larger one is left alone (the table stays as it was).
#define VNLANGUAGE_MAX_FILE (16u << 20)

class TVarnoLanguage {
public:
    TVarnoMemory LanguageCode;  // "pt_br" until Load reads SYS_Language
    TVarnoJSON Table;           // the texts, as read from the file
    // Why the last Load did not read the file whole (too large, unreadable, not JSON, cut
    // short, ...); empty when it was read whole or there is no file. While it is not empty
    // Save writes nothing: the file stays exactly as it is.
    TVarnoMemory NotReadWhy;
    // The file as the last Load found it (FileAtLoad 0: there was none) and the table's text
    // then: Save writes only a table that changed or a file that is missing, and never over
    // a file changed since.
    int FileAtLoad = 0;
    uint64_t StampAtLoad[5] = {0, 0, 0, 0, 0};
    TVarnoMemory TextAtLoad;

    TVarnoLanguage();
    ~TVarnoLanguage();
    TVarnoLanguage(const TVarnoLanguage &) = delete;
    TVarnoLanguage &operator=(const TVarnoLanguage &) = delete;

    // Reads the language code and the file (a missing file leaves the table as it was).
    // 1 when the file was read and parsed, else 0 (NotReadWhy says why when there is a
    // file).
    int Load();
    // Parses the file's text (Len bytes) into the table: 1 when it parsed.
    int LoadText(const char *Text, uint32_t Len);
    // Writes the table to the file, replacing it whole or not at all, when the table changed
    // since the last Load or there was no file; nothing when the last Load left a file unread
    // (NotReadWhy) or the file changed since (a hand edit stays). 1 when the file holds the
    // table afterwards.
    int Save();
    // The file's path.
    static int GetFilePath(TVarnoMemory *RetPath);
};

extern TVarnoLanguage VNLANGUAGE;
