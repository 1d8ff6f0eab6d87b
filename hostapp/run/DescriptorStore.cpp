/*
 * Plays a descriptor's items back and records new ones through two tables of callbacks. Opening
 * allocates a reader or writer and hands out its address as a token; later calls turn the token
 * back into that state, and the matching close call frees it. ReadNextKey moves a reader's cursor
 * and the typed reads fetch the item under it through Current, while new items are recorded
 * through Append. The descriptors belong to whoever set up the DescriptorContext and must outlive
 * the tokens.
 */
#include "run/DescriptorStore.h"

#include <string.h>

namespace {

const uint32_t kReaderMagic = 0x52445231;  // tells a reader token from others
const uint32_t kWriterMagic = 0x57525431;

// The magic is the first field here and in Writer, so a token of one kind is recognised when it is
// passed to a function of the other.
struct Reader {
    uint32_t magic = kReaderMagic;
    const Descriptor *descriptor;
    // Kept until the token is closed, so the caller's variable must live that long.
    int16_t *error;         // the opener's error
    size_t next = 0;        // index of the item readNextKey announces next
    bool hasCurrent = false;
    size_t current = 0;     // the item just announced
    size_t nextFloat = 0;   // the current list's next double
};

struct Writer {
    uint32_t magic = kWriterMagic;
    Descriptor *descriptor;
    int16_t *error;
    bool hasList = false;
    // An index and not a pointer, because appending items can move the vector's storage.
    size_t list = 0;        // the list item writeFloat appends to
};

// The first error wins: later codes are returned but not stored. The open calls do not zero the
// caller's variable, so it has to start at 0 for a code to show up there.
int16_t Fail(int16_t *error, int16_t code) {
    if (error && *error == 0)
        *error = code;
    return code;
}

// When this gives null, the callbacks return kDescriptorBadToken without storing it, as there is
// no state to take the error address from.
Reader *AsReader(DescriptorToken token) {
    Reader *r = (Reader *)token;
    return r && r->magic == kReaderMagic ? r : nullptr;
}

Writer *AsWriter(DescriptorToken token) {
    Writer *w = (Writer *)token;
    return w && w->magic == kWriterMagic ? w : nullptr;
}

// The current item if it has the type, else null with the error recorded.
const DescriptorItem *Current(Reader *r, DescriptorItemType type, int16_t *code) {
    if (!r->hasCurrent) {
        *code = Fail(r->error, kDescriptorNoItem);
        return nullptr;
    }
    const DescriptorItem &item = r->descriptor->items[r->current];
    if (item.type != type) {
        *code = Fail(r->error, kDescriptorWrongType);
        return nullptr;
    }
    *code = 0;
    return &item;
}

// Having nothing to play back is not recorded as an error: the answer is 0 and the caller's error
// variable is left alone.
DescriptorToken PI_CALL OpenReader(uintptr_t context, int16_t *error) {
    const DescriptorContext *c = (const DescriptorContext *)context;
    if (!c || !c->playback)
        return 0;
    Reader *r = new Reader;
    r->descriptor = c->playback;
    r->error = error;
    return (DescriptorToken)r;
}

int16_t PI_CALL CloseReader(DescriptorToken token) {
    Reader *r = AsReader(token);
    if (!r)
        return kDescriptorBadToken;
    r->magic = 0;
    delete r;
    return 0;
}

uint8_t PI_CALL ReadNextKey(DescriptorToken token, uint32_t *key, int32_t, int32_t) {
    Reader *r = AsReader(token);
    if (key)
        *key = 0;
    if (!r)
        return 0;
    // The end is not an error either. The cursor stays put, so further calls keep answering 0, and
    // clearing hasCurrent makes a later read fail with kDescriptorNoItem instead of repeating the
    // last item.
    if (r->next >= r->descriptor->items.size()) {
        r->hasCurrent = false;
        return 0;
    }
    r->current = r->next++;
    r->hasCurrent = true;
    // Starts the new item's doubles from the first, even if the previous list was left half read.
    r->nextFloat = 0;
    if (key)
        *key = r->descriptor->items[r->current].key;
    return 1;
}

int16_t PI_CALL ReadInteger(DescriptorToken token, int32_t *value) {
    *value = 0;
    Reader *r = AsReader(token);
    if (!r)
        return kDescriptorBadToken;
    int16_t code;
    if (const DescriptorItem *item = Current(r, kItemInteger, &code))
        *value = item->integer;
    return code;
}

// Gives the value code alone; the type code stored with the item is not reported.
int16_t PI_CALL ReadEnumerated(DescriptorToken token, uint32_t *value) {
    *value = 0;
    Reader *r = AsReader(token);
    if (!r)
        return kDescriptorBadToken;
    int16_t code;
    if (const DescriptorItem *item = Current(r, kItemEnumerated, &code))
        *value = item->enumValue;
    return code;
}

// Counts entries, not doubles: 3 means six ReadFloat calls. It leaves the float position alone, so
// it can be called between them.
int16_t PI_CALL ReadCount(DescriptorToken token, uint32_t *count) {
    *count = 0;
    Reader *r = AsReader(token);
    if (!r)
        return kDescriptorBadToken;
    int16_t code;
    if (const DescriptorItem *item = Current(r, kItemList, &code))
        *count = item->count;
    return code;
}

int16_t PI_CALL ReadFloat(DescriptorToken token, double *value) {
    *value = 0;
    Reader *r = AsReader(token);
    if (!r)
        return kDescriptorBadToken;
    int16_t code;
    const DescriptorItem *item = Current(r, kItemList, &code);
    if (!item)
        return code;
    // The bound is the number of doubles stored. With six of them the seventh call fails, and the
    // position stays at the end.
    if (r->nextFloat >= item->floats.size())
        return Fail(r->error, kDescriptorListEnd);
    *value = item->floats[r->nextFloat++];
    return 0;
}

DescriptorToken PI_CALL OpenWriter(uintptr_t context, int16_t *error) {
    DescriptorContext *c = (DescriptorContext *)context;
    if (!c || !c->recording)
        return 0;
    // Drops what an earlier writer left in the same descriptor, as soon as the new writer opens.
    c->recording->items.clear();
    Writer *w = new Writer;
    w->descriptor = c->recording;
    w->error = error;
    return (DescriptorToken)w;
}

int16_t PI_CALL CloseWriter(DescriptorToken token) {
    Writer *w = AsWriter(token);
    if (!w)
        return kDescriptorBadToken;
    int16_t code = 0;
    // A list announced with count 3 needs 6 doubles, so 5 make the close fail. The writer is freed
    // all the same and the short list stays in the descriptor, so the caller has to heed the
    // returned code.
    for (const DescriptorItem &item : w->descriptor->items)
        if (item.type == kItemList && item.floats.size() != 2 * (size_t)item.count)
            code = Fail(w->error, kDescriptorListShort);
    w->magic = 0;
    delete w;
    return code;
}

// Adding an item ends the list being filled, so a list's doubles must come before the next item is
// written.
void Append(Writer *w, DescriptorItem item) {
    w->descriptor->items.push_back(std::move(item));
    w->hasList = false;
}

int16_t PI_CALL WriteInteger(DescriptorToken token, uint32_t key, int32_t value) {
    Writer *w = AsWriter(token);
    if (!w)
        return kDescriptorBadToken;
    Append(w, IntegerItem(key, value));
    return 0;
}

int16_t PI_CALL WriteEnumerated(DescriptorToken token, uint32_t key, uint32_t type,
                                uint32_t value) {
    Writer *w = AsWriter(token);
    if (!w)
        return kDescriptorBadToken;
    Append(w, EnumeratedItem(key, type, value));
    return 0;
}

int16_t PI_CALL WriteCount(DescriptorToken token, uint32_t key, uint32_t count) {
    Writer *w = AsWriter(token);
    if (!w)
        return kDescriptorBadToken;
    DescriptorItem item;
    item.key = key;
    item.type = kItemList;
    item.count = count;
    Append(w, std::move(item));
    // Has to follow Append, which clears the flag; the new list is then the last item.
    w->hasList = true;
    w->list = w->descriptor->items.size() - 1;
    return 0;
}

int16_t PI_CALL WriteFloat(DescriptorToken token, uint32_t key, double value) {
    Writer *w = AsWriter(token);
    if (!w)
        return kDescriptorBadToken;
    if (!w->hasList)
        return Fail(w->error, kDescriptorListFull);
    DescriptorItem &item = w->descriptor->items[w->list];
    // A wrong key and a full list give the same code. With a count of 0 the first double is
    // already refused.
    if (item.key != key || item.floats.size() >= 2 * (size_t)item.count)
        return Fail(w->error, kDescriptorListFull);
    item.floats.push_back(value);
    return 0;
}

ReadCallbacks MakeReadCallbacks() {
    ReadCallbacks t;
    // Entries not assigned below stay zero.
    memset(&t, 0, sizeof t);
    t.openReader = OpenReader;
    t.closeReader = CloseReader;
    t.readNextKey = ReadNextKey;
    t.readInteger = ReadInteger;
    t.readFloat = ReadFloat;
    t.readEnumerated = ReadEnumerated;
    t.readCount = ReadCount;
    return t;
}

WriteCallbacks MakeWriteCallbacks() {
    WriteCallbacks t;
    memset(&t, 0, sizeof t);
    t.openWriter = OpenWriter;
    t.closeWriter = CloseWriter;
    t.writeInteger = WriteInteger;
    t.writeFloat = WriteFloat;
    t.writeEnumerated = WriteEnumerated;
    t.writeCount = WriteCount;
    return t;
}

}  // namespace

// The table is built on the first call and shared by all later ones, so callers must not free it,
// and a change made through the pointer affects every user.
ReadCallbacks *HostReadCallbacks() {
    static ReadCallbacks table = MakeReadCallbacks();
    return &table;
}

WriteCallbacks *HostWriteCallbacks() {
    static WriteCallbacks table = MakeWriteCallbacks();
    return &table;
}

// Clears the whole record first, so anything the caller wants in its other fields must be set
// after this call.
void InitDescriptorRecord(DescriptorRecord *record, int16_t playMode) {
    memset(record, 0, sizeof *record);
    record->playMode = playMode;
    record->writeCallbacks = HostWriteCallbacks();
    record->readCallbacks = HostReadCallbacks();
}

DescriptorItem IntegerItem(uint32_t key, int32_t value) {
    DescriptorItem item;
    item.key = key;
    item.type = kItemInteger;
    item.integer = value;
    return item;
}

DescriptorItem EnumeratedItem(uint32_t key, uint32_t type, uint32_t value) {
    DescriptorItem item;
    item.key = key;
    item.type = kItemEnumerated;
    item.enumType = type;
    item.enumValue = value;
    return item;
}

// The count comes from values, so the list always holds 2 x count doubles. Missing times become 0
// and surplus ones are ignored: values 10, 20 with the single time 0.5 give 10, 0.5, 20, 0.
DescriptorItem PointListItem(uint32_t key, const std::vector<double> &values,
                             const std::vector<double> &times) {
    DescriptorItem item;
    item.key = key;
    item.type = kItemList;
    item.count = (uint32_t)values.size();
    for (size_t i = 0; i < values.size(); ++i) {
        item.floats.push_back(values[i]);
        item.floats.push_back(i < times.size() ? times[i] : 0.0);
    }
    return item;
}
