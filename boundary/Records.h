// The stream between the native front end and the Windows host.
//
// The front end starts the host with two pipes: the host's standard input
// carries records from the front end, its standard output records back.
// Every message is one record:
//
//     KEY ' ' LENGTH '\n' BYTES '\n'
//
//   KEY     1 to kMaxKeyChars characters of a-z, 0-9 and '-'
//   LENGTH  the count of BYTES in decimal, without sign or leading zeros,
//           at most kMaxRecordBytes
//   BYTES   exactly LENGTH bytes of any value (text, or a settings block)
//
// The closing newline lets a person read a captured stream; it is checked,
// so a stream that lost or gained a byte is refused at the next record
// instead of being read out of step.  Both sides treat what they read as
// input from outside: nothing is trusted that has not passed through
// ParseRecord and the checks of Job.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

static const size_t kMaxKeyChars = 24;
// Large enough for a script (the front end refuses larger ones first) and
// small enough that a damaged length cannot make the reader ask for memory
// it does not have.
static const size_t kMaxRecordBytes = 8u << 20;

struct Record {
    std::string key;
    std::string value;
};

std::string FormatRecord(const std::string &key, const std::string &value);

enum RecordParse { kRecordComplete, kRecordIncomplete, kRecordMalformed };

// Takes one record from the start of the bytes.  Complete: *record holds it
// and *used the bytes it took.  Incomplete: the bytes are a correct start of
// a record; read more and try again.  Malformed: *error says why.
RecordParse ParseRecord(const char *data, size_t size, Record *record, size_t *used,
                        std::string *error);

// Reads `count` decimal integers separated by single spaces (an optional
// minus sign, no leading zeros, each within int64_t) that make up the whole
// text.  What the two processes send as numbers is read only through this.
bool ParseIntegers(const std::string &text, int64_t *values, size_t count);
