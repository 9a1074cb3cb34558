#pragma once
// INI text file held in memory as a tree: the root holds the sections, a section holds its
// entries ("name=value" lines). Names are matched without regard to case.
//
// Text format: a section line "[name]" (a line is a section header only when the whole
// line is one), entry lines "name=value" (the name is the text before the first "=", the
// value the rest of the line, spaces kept), a blank line before every section but the
// first. A value that holds a line break, or that both begins and ends with a double
// quote, is written quoted: "..." with \\ \" \n \r escapes; every other value is written
// as it is, byte for byte.
#include "TVarnoDefs.h"
#include "TVarnoList.h"
#include "TVarnoMemory.h"

class TVarnoFileIniGroup {
public:
    TVarnoMemory Name;       // the name as last given
    TVarnoMemory NameUpper;  // the name upper-cased; all matching uses it
    TVarnoMemory Value;      // an entry's value (sections and the root keep it empty)
    TVarnoList List;         // owned child nodes in insertion order

    TVarnoFileIniGroup();
    ~TVarnoFileIniGroup();

    // The first child whose name equals NameSearch without regard to case; null when none.
    TVarnoFileIniGroup *Find(const char *NameSearch);
    // Finds the child or appends a new one; sets its name and, when SetValue is not null,
    // its value. Returns the child, or null.
    TVarnoFileIniGroup *Set(const char *SetName, const char *SetValue);
    // Destroys every child, recursively; 1.
    int Clear();
};

class TVarnoFileIni {
public:
    TVarnoMemory FileText;    // the file's text
    TVarnoMemory FileName;    // set by a successful LoadFromFile
    TVarnoFileIniGroup Root;  // the sections

    TVarnoFileIni();
    ~TVarnoFileIni();

    // Rebuilds the tree from FileText; 0 for an empty text (tree unchanged), else 1.
    int Decode();
    // Rebuilds FileText from the tree; 1.
    int Encode();
    // Removes every section; 1.
    int Clear();
    // Reads the file and decodes it. A missing file answers 1 and keeps the tree (the file
    // is created at the first save); an unreadable or empty one answers 0.
    int LoadFromFile(const char *SetFileName);
    // Encodes and replaces the file atomically (the old file stays whole on failure).
    int SaveToFile(const char *FileName);
    // Sets the entry Variable of the section Group (both found or appended); 1 on success.
    int Set(const char *Group, const char *Variable, const char *Value);
    int SetValue(const char *Group, const char *Variable, const char *Value);
    // Appends the entry's value to Value (not cleared first); 1 when the entry exists.
    int Get(const char *Group, const char *Variable, TVarnoMemory *Value);

    // Value coding of the text format (exposed for tests): appends the coded form of
    // value to out; decodes a value text into out (its plain text when it is not coded).
    static int EncodeValue(const char *value, TVarnoMemory *out);
    static int DecodeValue(const char *text, uint32_t len, TVarnoMemory *out);
};
