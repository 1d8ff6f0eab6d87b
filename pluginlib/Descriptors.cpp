// Scripting descriptors: opening the host's descriptor around the filter's
// callback, and the point lists.
//
// Encoding of a point list.  A point-list item is a count followed by a list
// of doubles under the same key.  The count is the number of points n (an
// unsigned 32-bit value, written with writeCount and read with readCount);
// the list holds 2n doubles, each point's value and then its time:
//
//     count n | value 0, time 0 | value 1, time 1 | ... | value n-1, time n-1
//
// The doubles are appended with writeFloat after the count has begun the
// item and come back in the same order, one per readFloat.  The caller reads
// and writes the count; these functions move only the pairs.
//
// Errors.  The open calls register the descriptor function's error with the
// host; a host function that fails writes its code there and returns it.
// These functions also copy a failing host function's code into the error
// if the host left it at 0, so a failure is never reported as success.
#include "host/PluginLib.h"

enum { kMaxListPoints = 50 };  // the most points a list holds

static void NoteFailure(int16_t *error, int16_t code) {
    if (*error == 0)
        *error = code;
}

void PI_CALL UtilReadDescriptors(void *data, DescriptorRecord *record, uintptr_t context,
                                 DescriptorProc proc, int16_t *error) {
    *error = 0;
    // A host without scripting hands no record (or no read table): nothing
    // is played back.
    if (!record || !record->readCallbacks || !proc)
        return;
    ReadCallbacks *read = record->readCallbacks;
    DescriptorToken token = read->openReader(context, error);
    if (token == 0)
        return;  // no played-back descriptor: the callback is not called
    proc(data, record, &token, error);
    const int16_t closed = read->closeReader(token);
    if (closed != 0)
        NoteFailure(error, closed);
}

void PI_CALL UtilWriteDescriptors(void *data, DescriptorRecord *record, uintptr_t context,
                                  DescriptorProc proc, int16_t *error) {
    *error = 0;
    if (!record || !record->writeCallbacks || !proc)
        return;  // the host does not record
    WriteCallbacks *write = record->writeCallbacks;
    DescriptorToken token = write->openWriter(context, error);
    if (token == 0)
        return;
    proc(data, record, &token, error);
    const int16_t closed = write->closeWriter(token);
    if (closed != 0)
        NoteFailure(error, closed);
}

// Reads up to *count points (at most 50) and sets *count to the number of
// whole points read; a host error stops the reading and stays in the error.
// The context is not needed: the token names the open descriptor.
uint8_t PI_CALL UtilReadPointListDescriptor(DescriptorRecord *record, uintptr_t context,
                                            DescriptorToken *token, uint32_t *count,
                                            double *values, double *times, int16_t *error) {
    (void)context;
    uint32_t wanted = *count;
    if (wanted > kMaxListPoints)
        wanted = kMaxListPoints;
    uint32_t read = 0;
    ReadCallbacks *callbacks = record->readCallbacks;
    while (read < wanted) {
        double value = 0, time = 0;
        int16_t code = callbacks->readFloat(*token, &value);
        if (code == 0)
            code = callbacks->readFloat(*token, &time);
        if (code != 0) {
            NoteFailure(error, code);
            break;
        }
        values[read] = value;
        times[read] = time;
        ++read;
    }
    *count = read;
    return read == wanted;
}

// Writes the *count points (the count item itself is the caller's); stops at
// the first host error.  A count above 50 is refused: nothing is written.
uint8_t PI_CALL UtilWritePointListDescriptor(DescriptorRecord *record,
                                             WriteCallbacks *writeCallbacks,
                                             DescriptorToken *token, uint32_t key,
                                             uint32_t *count, const double *values,
                                             const double *times, int16_t *error) {
    (void)record;
    if (*count > kMaxListPoints)
        return 0;
    for (uint32_t i = 0; i < *count; ++i) {
        int16_t code = writeCallbacks->writeFloat(*token, key, values[i]);
        if (code == 0)
            code = writeCallbacks->writeFloat(*token, key, times[i]);
        if (code != 0) {
            NoteFailure(error, code);
            return 0;
        }
    }
    return 1;
}
