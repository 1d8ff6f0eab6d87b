// Text rules both processes apply to bytes from outside: UTF-8 and PNG
// keywords.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of
// `p`, or 0 when it is not one: a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate or a code point past U+10FFFF.
size_t Utf8SequenceLength(const uint8_t *p, size_t left);

// True when every byte belongs to a well-formed UTF-8 sequence.
bool IsUtf8(const std::string &text);

// A PNG keyword: 1 to 79 printable Latin-1 bytes (32 to 126, 161 to 255),
// with no space at either end and no two spaces in a row.
bool IsPngKeyword(const std::string &key);

// Text from outside (a file name, a module's path) made safe to print on a
// terminal: control characters (C0, DEL and the C1 range, which terminals
// take as the start of a command), backslashes and bytes outside UTF-8 are
// written as \n, \t, \\ or \xNN; everything else stays as it is.  Text
// longer than `most` bytes is cut there (at a character's end) with "...".
// Every message that quotes outside text quotes it through this.
std::string ShownText(const std::string &text, size_t most = (size_t)-1);
