// Runs a sequence of buffer operations taken from the input against a plain string model:
// every result must match the model, and the buffer must stay NUL-terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TVarnoMemory.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t Byte() { return n ? (n--, *p++) : 0; }
    uint32_t Value()
    {
        // small values mostly, sometimes the far ends of the 32-bit range
        uint8_t kind = Byte();
        if (kind < 200)
            return Byte() % 40;
        if (kind < 230)
            return 0xFFFFFFFFu - (Byte() % 4);
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = (v << 8) | Byte();
        return v;
    }
    std::string Text(size_t max)
    {
        size_t len = Byte() % (max + 1);
        std::string s;
        for (size_t i = 0; i < len && n; i++)
            s.push_back((char)Byte());
        return s;
    }
};

void Check(bool ok)
{
    if (!ok)
        abort();
}

void CheckSame(const TVarnoMemory &m, const std::string &model)
{
    Check(m.LenFileData == model.size());
    if (m.FileData) {
        Check(m.FileData[m.LenFileData] == 0);
        Check(memcmp(m.FileData, model.data(), model.size()) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    TVarnoMemory m;
    std::string model;
    int steps = 0;
    while (in.n && steps++ < 64) {
        switch (in.Byte() % 10) {
        case 0: {
            std::string s = in.Text(16);
            Check(m.Add(s.data(), (uint32_t)s.size()) == 1);
            model += s;
            break;
        }
        case 1: {
            uint32_t pos = in.Value();
            std::string s = in.Text(8);
            int r = m.Insert(pos, s.empty() ? nullptr : s.data(), (uint32_t)s.size());
            if (model.empty() || pos >= model.size()) {
                Check(r == (s.empty() ? 1 : 1));
                model += s;
            } else if (s.empty()) {
                Check(r == 0);
            } else {
                Check(r == 1);
                model.insert(pos, s);
            }
            break;
        }
        case 2: {
            uint32_t pos = in.Value(), count = in.Value();
            int r = m.DeleteBytes(pos, count);
            bool valid = (uint64_t)pos + count <= model.size();
            Check(r == (valid ? 1 : 0));
            if (valid)
                model.erase(pos, count);
            break;
        }
        case 3: {
            uint32_t count = in.Value();
            int r = m.DeleteEnd(count);
            Check(r == (count <= model.size() ? 1 : 0));
            if (r)
                model.resize(model.size() - count);
            break;
        }
        case 4: {
            std::string search = in.Text(3), repl = in.Text(3);
            // A replacement can double the text ("r" by "rr"): past 4 KiB the step is left
            // out, or 64 of them grow the buffer and its model without bound.
            if (model.size() > 4096)
                break;
            m.ChangeString(search.c_str(), repl.c_str());
            search = search.c_str();
            repl = repl.c_str();
            if (!search.empty()) {
                size_t at = 0;
                while ((at = model.find(search, at)) != std::string::npos) {
                    model.replace(at, search.size(), repl);
                    at += repl.size();
                }
            }
            break;
        }
        case 5: {
            uint32_t pos = in.Value(), count = in.Value();
            TVarnoMemory out;
            int r = m.ExtractBytes(&out, count, pos);
            bool valid = count && (uint64_t)pos + count <= model.size();
            Check(r == (valid ? 1 : 0));
            if (valid) {
                CheckSame(out, model.substr(pos, count));
                model.erase(pos, count);
            }
            break;
        }
        case 6: {
            std::string hex = in.Text(12);
            hex = hex.c_str();
            TVarnoMemory h;
            h.AddHexAsciiToChar(hex.c_str(), -1);
            TVarnoMemory back;
            back.AddHexAscii(h.FileData ? h.FileData : (const uint8_t *)"", (int)h.LenFileData, 0, 0);
            Check(back.LenFileData == h.LenFileData * 2);
            break;
        }
        case 7: {
            std::string s = in.Text(20);
            Check(m.LoadFromMemory(s.data(), (uint32_t)s.size()) == 1);
            model = s;
            break;
        }
        case 8: {
            // a capped copy keeps the newest bytes and stays within the cap
            TVarnoMemory c;
            uint32_t cap = in.Value() % 32;
            c.SetMaxSize(cap, in.Byte() & 1);
            c.AddMemory(&m);
            std::string s = in.Text(16);
            c.Add(s.data(), (uint32_t)s.size());
            if (cap)
                Check(c.LenFileData <= cap);
            if (c.FileData)
                Check(c.FileData[c.LenFileData] == 0);
            break;
        }
        default: {
            TVarnoMemory line;
            int lines = 0;
            m.FirstLine();
            while (m.GetLine(&line) && lines < 100) {
                Check(line.LenFileData <= m.LenFileData);
                m.NextLine();
                lines++;
            }
            break;
        }
        }
        CheckSame(m, model);
    }
    return 0;
}
