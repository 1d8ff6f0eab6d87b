// Played-back descriptor items through a whole run: the input plays the
// host's scripting functions.  Each call of the filter's read callback is
// answered from the input: which key comes next (the filter's four, or any
// other code), the integer, code, count or raw double bits it reads, or an
// error the host function fails with.  The dialog, when the play mode asks
// for it, is a stand-in that renders one preview and answers as the input
// chose.
//
// Besides the checks of every run (PhaseDriver.h), the answers are kept in a
// model of what the read callback must leave: each item stored as played
// back (indices as their low 16 bits, at most 50 points, each value through
// X2Fix and each time truncated), items after an error left alone, no item
// read with a call of another type, no point read beyond the count; the
// play mode decides the dialog; the phase reports the first error.
#include <math.h>
#include <string.h>

#include <string>

#include "../support/PhaseDriver.h"
#include "../support/Settings.h"
#include "curve/CurveParams.h"
#include "host/PluginLib.h"
#include "scripting/ScriptingParams.h"

namespace {

// One played-back descriptor and the model of its reading.
struct Playback {
    ByteReader in{nullptr, 0};
    bool leavesOutputOnError = false;  // a failing function does not write its output
    int16_t closeCode = 0;
    int16_t *error = nullptr;          // the error the open call registered
    int16_t firstError = 0;
    bool opened = false;
    bool stopped = false;              // the filter must handle no more items

    uint32_t key = 0;                  // the item announced last (0: none)
    bool countRead = false;
    uint32_t wanted = 0;               // points the filter may read of the item
    uint32_t floatsRead = 0;
    bool listFailed = false;
    double value = 0;                  // value of the point being read
    CurveParams expected;
};

Playback gPlay;
const DescriptorToken kToken = 0x5eed;

std::string KeyText(uint32_t key) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += (char)((key >> shift) & 0xff);
    return s;
}

// An answer's status: 0 success, else the error the function fails with.
int16_t Status() {
    const uint8_t b = gPlay.in.Byte();
    if (b < 0xf0) return 0;
    static const int16_t kCodes[] = {-27001, -27002, -27003, -1, -108, -1702, 1, 32767};
    const int16_t code = kCodes[b & 7];
    if (gPlay.error && *gPlay.error == 0) *gPlay.error = code;
    if (gPlay.firstError == 0) gPlay.firstError = code;
    return code;
}

void ExpectItem(bool matches, const char *call) {
    FUZZ_CHECK(!gPlay.stopped, std::string(call) + " after the error stopped the reading");
    FUZZ_CHECK(matches, std::string(call) + " on the item '" + KeyText(gPlay.key) + "'");
}

DescriptorToken PI_CALL OpenReader(uintptr_t, int16_t *error) {
    gPlay.error = error;
    gPlay.opened = true;
    return kToken;
}

int16_t PI_CALL CloseReader(DescriptorToken token) {
    FUZZ_CHECK(token == kToken, "closeReader with a token never handed out");
    if (gPlay.closeCode && gPlay.firstError == 0) gPlay.firstError = gPlay.closeCode;
    return gPlay.closeCode;
}

uint8_t PI_CALL ReadNextKey(DescriptorToken token, uint32_t *key, int32_t, int32_t) {
    FUZZ_CHECK(token == kToken, "readNextKey with a token never handed out");
    FUZZ_CHECK(!gPlay.stopped, "readNextKey after the error stopped the reading");
    const uint8_t b = gPlay.in.Byte();
    if (b == 0) {
        gPlay.key = 0;
        return 0;
    }
    static const uint32_t kKeys[] = {kKeyPoints, kKeyEdgeMode, kKeyStartIndex, kKeyEndIndex};
    *key = b % 5 < 4 ? kKeys[b % 5] : gPlay.in.U32();
    gPlay.key = *key;
    gPlay.countRead = false;
    gPlay.floatsRead = 0;
    gPlay.listFailed = false;
    // An error already recorded stops the loop before this item.
    if (gPlay.firstError != 0) gPlay.stopped = true;
    return 1;
}

int16_t PI_CALL ReadInteger(DescriptorToken, int32_t *value) {
    const bool start = gPlay.key == kKeyStartIndex;
    ExpectItem(start || gPlay.key == kKeyEndIndex, "readInteger");
    int16_t &field = start ? gPlay.expected.startIndex : gPlay.expected.endIndex;
    const int16_t code = Status();
    if (code == 0) *value = (int32_t)gPlay.in.U32();
    else if (!gPlay.leavesOutputOnError) *value = 0;
    // The filter starts from the field's value and keeps the low 16 bits.
    if (code == 0 || !gPlay.leavesOutputOnError) field = (int16_t)*value;
    return code;
}

int16_t PI_CALL ReadEnumerated(DescriptorToken, uint32_t *code) {
    ExpectItem(gPlay.key == kKeyEdgeMode, "readEnumerated");
    const int16_t status = Status();
    if (status == 0) *code = gPlay.in.U32();
    else if (!gPlay.leavesOutputOnError) *code = 0;
    if (status == 0 || !gPlay.leavesOutputOnError) gPlay.expected.edgeMode = *code == kEdgeWrap ? 0 : 1;
    return status;
}

int16_t PI_CALL ReadCount(DescriptorToken, uint32_t *count) {
    ExpectItem(gPlay.key == kKeyPoints && !gPlay.countRead, "readCount");
    const int16_t code = Status();
    if (code == 0) *count = gPlay.in.U32();
    else if (!gPlay.leavesOutputOnError) *count = 0;
    gPlay.countRead = true;
    // A failed count reads as none: the filter starts it at 0.
    const uint32_t announced = code == 0 ? *count : 0;
    gPlay.wanted = announced > kMaxPoints ? kMaxPoints : announced;
    gPlay.expected.pointCount = 0;
    return code;
}

// The filter's truncation of a time, pinned where a double leaves int32.
int32_t TruncatedTime(double t) {
    if (isnan(t)) return 0;
    if (t >= 2147483647.0) return INT32_MAX;
    if (t <= -2147483648.0) return INT32_MIN;
    return (int32_t)t;
}

int16_t PI_CALL ReadFloat(DescriptorToken, double *value) {
    ExpectItem(gPlay.key == kKeyPoints && gPlay.countRead && !gPlay.listFailed, "readFloat");
    FUZZ_CHECK(gPlay.floatsRead < 2 * gPlay.wanted,
               "readFloat beyond the " + std::to_string(gPlay.wanted) + " points asked for");
    const int16_t code = Status();
    if (code != 0) {
        gPlay.listFailed = true;
        if (!gPlay.leavesOutputOnError) *value = 0;
        return code;
    }
    uint64_t bits = gPlay.in.U64();
    memcpy(value, &bits, sizeof bits);
    if (gPlay.floatsRead % 2 == 0) {
        gPlay.value = *value;
    } else {
        const uint32_t i = gPlay.floatsRead / 2;
        gPlay.expected.pointValue[i] = X2Fix(gPlay.value);
        gPlay.expected.pointTime[i] = TruncatedTime(*value);
        gPlay.expected.pointCount = (int16_t)(i + 1);
    }
    ++gPlay.floatsRead;
    return 0;
}

void CheckPlayback(void *, PluginData *data, int16_t result) {
    FUZZ_CHECK(result == gPlay.firstError, "SelPrepare reported " + std::to_string(result) +
                                               " where the host's first error was " +
                                               std::to_string(gPlay.firstError));
    if (!data) return;
    const int16_t playMode = data->host->descriptorRecord->playMode;
    FUZZ_CHECK(data->dialogPending == (gPlay.opened && playMode == 1),
               "dialogPending " + std::to_string(data->dialogPending) + " after play mode " +
                   std::to_string(playMode));
    const CurveParams &got = *(const CurveParams *)*data->host->paramsHandle;
    const CurveParams &want = gPlay.expected;
    FUZZ_CHECK(got.edgeMode == want.edgeMode && got.pointCount == want.pointCount &&
                   got.startIndex == want.startIndex && got.endIndex == want.endIndex,
               "stored edge mode " + std::to_string(got.edgeMode) + ", " +
                   std::to_string(got.pointCount) + " points, indices " +
                   std::to_string(got.startIndex) + ".." + std::to_string(got.endIndex) +
                   "; played back " + std::to_string(want.edgeMode) + ", " +
                   std::to_string(want.pointCount) + ", " + std::to_string(want.startIndex) +
                   ".." + std::to_string(want.endIndex));
    for (int32_t i = 0; i < want.pointCount && i < kMaxPoints; ++i)
        FUZZ_CHECK(got.pointValue[i] == want.pointValue[i] && got.pointTime[i] == want.pointTime[i],
                   "point " + std::to_string(i) + " stored as (" + std::to_string(got.pointValue[i]) +
                       ", " + std::to_string(got.pointTime[i]) + "), played back as (" +
                       std::to_string(want.pointValue[i]) + ", " +
                       std::to_string(want.pointTime[i]) + ")");
}

ReadCallbacks MakeReadTable() {
    ReadCallbacks t;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    ByteReader in{bytes, size};
    const RunChoices run = ChooseRun(in);
    const uint8_t flags = in.Byte();
    static const int16_t kPlayModes[] = {0, 1, 2, -1};
    const int16_t playMode = kPlayModes[flags & 3];
    const bool hasPlayback = !((flags >> 2) & 1);

    gPlay = Playback();
    gPlay.leavesOutputOnError = (flags >> 3) & 1;
    gPlay.closeCode = (flags >> 4) & 1 ? -27006 : 0;
    DefaultSettings(&gPlay.expected);
    gPlay.in = in;

    static ReadCallbacks readTable = MakeReadTable();
    DescriptorRecord record;
    InitDescriptorRecord(&record, playMode);
    if (hasPlayback) record.readCallbacks = &readTable;
    Descriptor recording;
    DescriptorContext context;  // the host's writer records into it
    context.recording = &recording;

    DriveOptions options;
    options.record = &record;
    options.descriptorContext = (uintptr_t)&context;
    options.recording = &recording;
    options.afterPrepare = CheckPlayback;
    DrivePhases(run, options);
    return 0;
}
