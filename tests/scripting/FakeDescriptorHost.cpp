/*
 * Acts as a descriptor host through plain C callbacks, which find their store through one global
 * pointer. An open call keeps the address of the caller's error variable; after it, Enter logs,
 * counts and perhaps fails each read or write, and Leave may move the token on the way out.
 * ReadNextKey makes an item current for the typed reads that follow, while the write calls append
 * to the recorded list. Open and close calls bypass Enter, so they appear neither in the log nor
 * in the call count.
 */
#include "FakeDescriptorHost.h"

namespace fake {
namespace {

DescriptorHost *gHost = nullptr;

// Common start of every host call: logs it, checks the token, and reports
// whether this call is the one to fail (the error is then written).
int16_t Enter(const char *name, DescriptorToken token) {
    DescriptorHost &h = *gHost;
    h.log.push_back(name);
    // A wrong token is counted but the call still goes on, so tests must look at badTokens to
    // notice it.
    if (token != h.token)
        ++h.badTokens;
    ++h.calls;
    // The count was raised just before, so 1 means the first call after the open and 0 can mean
    // that none fails. This error replaces whatever the variable held, unlike the one in Fail.
    if (h.failAtCall != 0 && h.calls == h.failAtCall) {
        *h.error = h.failCode;
        return h.failCode;
    }
    return 0;
}

// After a call: the host may hand the descriptor a new token.
int16_t Leave(int16_t code) {
    DescriptorHost &h = *gHost;
    // Without a token variable the caller could not learn of the change, so the token stays. With
    // one, 0x7e57 becomes 0x7f57 after the first call.
    if (h.moveToken && h.tokenVariable) {
        h.token += 0x100;
        *h.tokenVariable = h.token;
    }
    return code;
}

const Item *CurrentItem() {
    DescriptorHost &h = *gHost;
    return h.current == 0 ? nullptr : &h.playback[h.current - 1];
}

int16_t Fail(int16_t code) {
    // The first error stays in the variable; the return value still tells of this call's own
    // failure.
    if (*gHost->error == 0)
        *gHost->error = code;
    return Leave(code);
}

DescriptorToken PI_CALL OpenReader(uintptr_t context, int16_t *error) {
    DescriptorHost &h = *gHost;
    ++h.opens;
    h.error = error;
    if (context != h.expectedContext)
        ++h.badContexts;
    if (h.failOpen) {
        *error = h.failCode;
        return 0;
    }
    // Token 0 with no error written means there is nothing to play back, which differs from a
    // failed open.
    if (!h.hasPlayback)
        return 0;
    h.next = h.current = h.listPos = 0;
    return h.token;
}

int16_t PI_CALL CloseReader(DescriptorToken token) {
    DescriptorHost &h = *gHost;
    ++h.closes;
    if (token != h.token)
        ++h.badTokens;
    // A close that succeeds leaves the variable alone, so an error from an earlier call survives
    // it.
    if (h.closeCode != 0)
        *h.error = h.closeCode;
    return h.closeCode;
}

uint8_t PI_CALL ReadNextKey(DescriptorToken token, uint32_t *key, int32_t a, int32_t b) {
    DescriptorHost &h = *gHost;
    if (a != 0 || b != 0)
        ++h.badTokens;  // the two trailing arguments must be 0
    const int16_t code = Enter("readNextKey", token);
    // At the end the answer is 0 even if this call was the one to fail; Enter has then already
    // written the error.
    if (h.next >= h.playback.size()) {
        Leave(0);
        return 0;
    }
    // A failing call still announces the item; the error tells the caller.
    h.current = ++h.next;
    h.listPos = 0;
    *key = h.playback[h.current - 1].key;
    Leave(code);
    return 1;
}

int16_t PI_CALL ReadInteger(DescriptorToken token, int32_t *value) {
    if (int16_t code = Enter("readInteger", token))
        return Leave(code);
    const Item *item = CurrentItem();
    if (!item || item->kind != Kind::Integer)
        return Fail(-1715);
    *value = item->integer;
    return Leave(0);
}

int16_t PI_CALL ReadFloat(DescriptorToken token, double *value) {
    DescriptorHost &h = *gHost;
    if (int16_t code = Enter("readFloat", token))
        return Leave(code);
    const Item *item = CurrentItem();
    if (!item || item->kind != Kind::Count)
        return Fail(-1715);
    // The bound is the list itself and not the announced count, so a test can announce 5 points
    // and deliver 3.
    if (h.listPos >= item->list.size())
        return Fail(kListEnd);
    *value = item->list[h.listPos++];
    ++h.floatsRead;
    return Leave(0);
}

int16_t PI_CALL ReadEnumerated(DescriptorToken token, uint32_t *code) {
    if (int16_t failed = Enter("readEnumerated", token))
        return Leave(failed);
    const Item *item = CurrentItem();
    if (!item || item->kind != Kind::Enumerated)
        return Fail(-1715);
    *code = item->code;
    return Leave(0);
}

int16_t PI_CALL ReadCount(DescriptorToken token, uint32_t *count) {
    if (int16_t code = Enter("readCount", token))
        return Leave(code);
    const Item *item = CurrentItem();
    if (!item || item->kind != Kind::Count)
        return Fail(-1715);
    *count = item->count;
    return Leave(0);
}

DescriptorToken PI_CALL OpenWriter(uintptr_t context, int16_t *error) {
    DescriptorHost &h = *gHost;
    ++h.opens;
    h.error = error;
    if (context != h.expectedContext)
        ++h.badContexts;
    if (h.failOpen) {
        *error = h.failCode;
        return 0;
    }
    return h.records ? h.token : 0;
}

int16_t PI_CALL WriteInteger(DescriptorToken token, uint32_t key, int32_t value) {
    if (int16_t code = Enter("writeInteger", token))
        return Leave(code);
    // Reached only when Enter passed the call, so a write made to fail leaves no item behind.
    gHost->recorded.push_back(Integer(key, value));
    return Leave(0);
}

int16_t PI_CALL WriteFloat(DescriptorToken token, uint32_t key, double value) {
    DescriptorHost &h = *gHost;
    if (int16_t code = Enter("writeFloat", token))
        return Leave(code);
    // A double belongs to the list that a count of the same key began.
    if (h.recorded.empty() || h.recorded.back().kind != Kind::Count ||
        h.recorded.back().key != key)
        return Fail(-1715);
    h.recorded.back().list.push_back(value);
    return Leave(0);
}

int16_t PI_CALL WriteEnumerated(DescriptorToken token, uint32_t key, uint32_t type,
                                uint32_t value) {
    if (int16_t code = Enter("writeEnumerated", token))
        return Leave(code);
    gHost->recorded.push_back(Enumerated(key, type, value));
    return Leave(0);
}

int16_t PI_CALL WriteCount(DescriptorToken token, uint32_t key, uint32_t count) {
    if (int16_t code = Enter("writeCount", token))
        return Leave(code);
    gHost->recorded.push_back(Points(key, count, {}));
    return Leave(0);
}

}  // namespace

DescriptorHost::DescriptorHost() {
    // The store built last receives the host calls. A test with two stores must finish with the
    // first before it builds the second.
    gHost = this;
    readTable.openReader = OpenReader;
    readTable.closeReader = CloseReader;
    readTable.readNextKey = ReadNextKey;
    readTable.readInteger = ReadInteger;
    readTable.readFloat = ReadFloat;
    readTable.readEnumerated = ReadEnumerated;
    readTable.readCount = ReadCount;
    writeTable.openWriter = OpenWriter;
    // Both tables share one close function, so closes counts readers and writers alike.
    writeTable.closeWriter = CloseReader;
    writeTable.writeInteger = WriteInteger;
    writeTable.writeFloat = WriteFloat;
    writeTable.writeEnumerated = WriteEnumerated;
    writeTable.writeCount = WriteCount;
    record.readCallbacks = &readTable;
    record.writeCallbacks = &writeTable;
}

DescriptorHost::~DescriptorHost() { gHost = nullptr; }

void DescriptorHost::OpenDirectly(DescriptorToken *variable, int16_t *errorVariable) {
    // Giving the store this variable is what lets moveToken take effect. No open is counted here,
    // and the error variable keeps its value.
    tokenVariable = variable;
    error = errorVariable;
    *variable = token;
    next = current = listPos = 0;
}

}  // namespace fake
