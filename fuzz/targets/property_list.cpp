// A module's property list, and the layout check of a module file, on bytes
// from a damaged or hostile module.  A list that is taken is exactly the
// bytes it was read from (written out again, property by property), of a
// filter's kind, with an entry point name an exported function can have and
// names that are the counted strings of their properties; anything else is
// refused with a printable message.  A module file that passes the layout
// check holds every section its headers declare.
#include <string.h>

#include <string>

#include "../support/FuzzSupport.h"
#include "host/HostTypes.h"
#include "module/ModuleLayout.h"
#include "module/PropertyList.h"

namespace {

uint32_t U16(const uint8_t *p) { return p[0] | (uint32_t)p[1] << 8; }
uint32_t U32(const uint8_t *p) { return U16(p) | U16(p + 2) << 16; }

void PutU32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) *s += (char)(v >> (8 * i));
}

const Property *Find(const PropertyList &list, const char (&key)[5]) {
    for (const Property &p : list.properties)
        if (p.key == FourCC(key)) return &p;
    return nullptr;
}

// The text of a counted string property, up to its first NUL.
bool IsCountedText(const Property *p, const std::string &text) {
    if (!p || p->data.empty() || text.size() > p->data[0]) return false;
    if (text.find('\0') != std::string::npos) return false;
    if (memcmp(p->data.data() + 1, text.data(), text.size()) != 0) return false;
    return text.size() == p->data[0] || p->data[1 + text.size()] == 0;
}

void CheckList(const uint8_t *bytes, size_t size, const PropertyList &list) {
    std::string written = std::string((const char *)bytes, 6);  // version, reserved
    PutU32(&written, (uint32_t)list.properties.size());
    for (const Property &p : list.properties) {
        PutU32(&written, p.vendor);
        PutU32(&written, p.key);
        PutU32(&written, p.id);
        PutU32(&written, (uint32_t)p.data.size());
        written.append((const char *)p.data.data(), p.data.size());
    }
    FUZZ_CHECK(written.size() <= size && memcmp(written.data(), bytes, written.size()) == 0,
               "the properties taken are not the bytes they were read from");
    FUZZ_CHECK(U16(bytes) == 1, "a list of version " + std::to_string(U16(bytes)) + " taken");
    FUZZ_CHECK(list.kind == FourCC("4KFM"), "a list of another kind taken");
    const Property *kind = Find(list, "kind");
    FUZZ_CHECK(kind && kind->data.size() >= 4 && U32(kind->data.data()) == list.kind, "the kind is not its property's");

    const std::string &entry = list.entryName;
    FUZZ_CHECK(!entry.empty(), "an empty entry point name taken");
    for (char c : entry)
        FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '@',
                   "an entry point name with a byte no exported name has");
    const Property *wx86 = Find(list, "wx86");
    FUZZ_CHECK(wx86 && wx86->data.size() > entry.size() &&
                   memcmp(wx86->data.data(), entry.data(), entry.size()) == 0 &&
                   wx86->data[entry.size()] == 0,
               "the entry point name is not its property's text");
    FUZZ_CHECK(IsCountedText(Find(list, "name"), list.name), "the name is not its property's text");
    const Property *catg = Find(list, "catg");
    FUZZ_CHECK(catg ? IsCountedText(catg, list.category) : list.category.empty(),
               "the category is not its property's text");
    const Property *hstm = Find(list, "hstm");
    FUZZ_CHECK(list.hasEvent == (hstm != nullptr), "the scripting event is not the hstm property's");
    if (hstm)
        FUZZ_CHECK(hstm->data.size() >= 12 && U32(hstm->data.data() + 4) == list.eventClass &&
                       U32(hstm->data.data() + 8) == list.eventCode,
                   "the scripting codes are not the hstm property's");
}

void CheckLayout(const uint8_t *bytes, size_t size) {
    std::string error;
    if (!CheckModuleLayout(bytes, size, &error)) {
        FUZZ_CHECK(!error.empty() && IsPrintableUtf8(error), "no printable message: " + error);
        return;
    }
    FUZZ_CHECK(size >= 64 && bytes[0] == 'M' && bytes[1] == 'Z', "a file without a DOS header taken");
    const uint64_t pe = U32(bytes + 60);
    FUZZ_CHECK(pe + 24 <= size && memcmp(bytes + pe, "PE\0\0", 4) == 0, "a file without a PE header taken");
    const uint64_t table = pe + 24 + U16(bytes + pe + 20), sections = U16(bytes + pe + 6);
    FUZZ_CHECK(table + 40 * sections <= size, "a section table beyond the file taken");
    for (uint64_t i = 0; i < sections; ++i) {
        const uint8_t *s = bytes + table + 40 * i;
        const uint64_t raw = U32(s + 16), at = U32(s + 20);
        FUZZ_CHECK(raw == 0 || at + raw <= size, "a section beyond the end of the file taken");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    PropertyList list;
    std::string error;
    if (ParsePropertyList(bytes, size, &list, &error))
        CheckList(bytes, size, list);
    else
        FUZZ_CHECK(!error.empty() && IsPrintableUtf8(error), "no printable message: " + error);
    CheckLayout(bytes, size);
    return 0;
}
