// `info [FOLDER-OR-MODULE]`: what each filter module's property list says.
#include <stdio.h>

#include "commands/Commands.h"
#include "host/HostTypes.h"
#include "module/ModuleFile.h"
#include "win32/Paths.h"
#include "win32/Text.h"

namespace {

// Reads a little-endian value byte by byte, so the offset needs no alignment: 08 01 00 00 gives
// 264. A value that would run past the end reads as 0, so callers check the size first where that
// would mislead.
uint32_t U32At(const std::vector<uint8_t> &d, size_t at) {
    if (at + 4 > d.size())
        return 0;
    return (uint32_t)d[at] | ((uint32_t)d[at + 1] << 8) | ((uint32_t)d[at + 2] << 16) |
           ((uint32_t)d[at + 3] << 24);
}

// Groups the bytes in fours: 01 02 03 04 05 becomes "01 02 03 04 | 05".
std::string Hex(const std::vector<uint8_t> &d) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < d.size(); ++i) {
        snprintf(b, sizeof b, "%02X", d[i]);
        if (i)
            s += (i % 4) ? " " : " | ";
        s += b;
    }
    return s;
}

std::string HexU32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", (unsigned)v);
    return b;
}

// A zero-terminated text of at most max bytes starting at `at`.
std::string CString(const std::vector<uint8_t> &d, size_t at, size_t max) {
    std::string s;
    for (size_t i = at; i < d.size() && i < at + max && d[i]; ++i)
        s += (char)d[i];
    return s;
}

// The first byte is the text's length: 03 41 42 43 gives "ABC". Bytes after the counted text are
// ignored, and a zero byte ends the text early.
std::string Counted(const std::vector<uint8_t> &d, bool gbk) {
    // The empty test must come first, as size() - 1 would wrap around on empty data. 05 41 42 is
    // malformed, since 5 exceeds the 2 bytes that follow, and its bytes are shown in hex.
    if (d.empty() || d[0] > d.size() - 1)
        return "(malformed counted string) " + Hex(d);
    std::string s;
    for (size_t i = 1; i <= d[0] && d[i]; ++i)
        s += (char)d[i];
    return "\"" + (gbk ? GbkToUtf8(s) : s) + "\"";
}

// The property's data in the form its key gives it.
std::string DescribeData(const Property &p) {
    // Each fixed layout below is decoded once its data is long enough; shorter data ends up as
    // hex, so a damaged property is still shown rather than filled with zeros.
    const std::vector<uint8_t> &d = p.data;
    if (p.key == FourCC("kind") || p.key == FourCC("host"))
        return d.size() >= 4 ? FourCCText(U32At(d, 0)) : Hex(d);
    if (p.key == FourCC("name") || p.key == FourCC("catg"))
        return Counted(d, true);
    if (p.key == FourCC("eMNA"))
        return Counted(d, false);
    if (p.key == FourCC("wx86"))
        return "\"" + CString(d, 0, d.size()) + "\"";
    if (p.key == FourCC("hstm") && d.size() >= 16)
        return "class '" + FourCCText(U32At(d, 4)) + "', event '" + FourCCText(U32At(d, 8)) +
               "', flags " + std::to_string(U32At(d, 12));
    // The five numbers take the first 20 bytes and the text takes the rest, up to its first zero
    // byte.
    if (p.key == FourCC("aFLT") && d.size() >= 20)
        return "values " + std::to_string(U32At(d, 0)) + ", " + std::to_string(U32At(d, 4)) +
               ", " + std::to_string(U32At(d, 8)) + ", " + HexU32(U32At(d, 12)) +
               "; " + std::to_string(U32At(d, 16)) + " parameters; \"" +
               CString(d, 20, d.size() - 20) + "\"";
    if (p.key == FourCC("aPAR") && d.size() >= 100)
        return "\"" + CString(d, 0, 32) + "\" index " + std::to_string(U32At(d, 32)) +
               ", type " + std::to_string(U32At(d, 36)) + ", size " +
               std::to_string(U32At(d, 80));
    // Reached for unknown keys and for known ones whose data is too short.
    return Hex(d);
}

}  // namespace

// Expects a list that ReadModuleInfo has accepted. The name and category are converted from GBK,
// so the whole text comes out as UTF-8.
std::string FormatModuleInfo(const std::string &path, const PropertyList &list) {
    std::string s = ShownPath(path) + "\n";
    s += "  name:        " + GbkToUtf8(list.name) + "\n";
    s += "  category:    " + (list.category.empty() ? "(none)" : GbkToUtf8(list.category)) + "\n";
    s += "  kind:        " + FourCCText(list.kind) + " (filter module)\n";
    s += "  entry point: " + list.entryName + "\n";
    if (list.hasEvent)
        s += "  scripting:   class '" + FourCCText(list.eventClass) + "', event '" +
             FourCCText(list.eventCode) + "'\n";
    s += "  properties:  " + std::to_string(list.properties.size()) + "\n";
    for (const Property &p : list.properties) {
        char head[64];
        // Fixed column widths line up the rows of different properties; the data's description is
        // appended separately because its length has no bound that fits this buffer.
        snprintf(head, sizeof head, "    %-4s %-4s %2u %4u bytes  ", FourCCText(p.vendor).c_str(),
                 FourCCText(p.key).c_str(), (unsigned)p.id, (unsigned)p.data.size());
        s += head + DescribeData(p) + "\n";
    }
    return s;
}

// Returns 2 for too many arguments, 1 when nothing was found or a module was refused, and 0 when
// every module could be read.
int RunInfoCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    if (args.size() > 1) {
        err << "usage: waver info [FOLDER-OR-MODULE]\n";
        return 2;
    }
    const std::string where = args.empty() ? DefaultPluginFolder() : args[0];
    std::vector<std::string> modules;
    std::string error;
    if (!FindModules(where, &modules, &error)) {
        err << "waver: " << error << "\n";
        return 1;
    }
    // FindModules succeeds on a folder without modules, so the empty list has to be turned into a
    // failure here.
    if (modules.empty()) {
        err << "waver: no filter modules (*" << kModuleExtension << ") in " << ShownPath(where)
            << "\n";
        return 1;
    }
    int refused = 0;
    for (const std::string &path : modules) {
        PropertyList list;
        if (!ReadModuleInfo(path, &list, &error)) {
            err << "waver: " << ShownPath(path) << ": refused: " << error << "\n";
            ++refused;
            // One refused module doesn't hide the others: the loop goes on, and the count makes
            // the exit code 1 at the end.
            continue;
        }
        out << FormatModuleInfo(path, list);
    }
    return refused ? 1 : 0;
}
