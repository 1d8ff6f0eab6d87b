// Text conversions at the host's boundaries: UTF-8 inside, UTF-16 for the
// Windows calls, GBK in the filter's property list.
#pragma once

#include <string>

std::wstring Utf8ToWide(const std::string &text);
std::string WideToUtf8(const std::wstring &text);
// GBK (code page 936) bytes to UTF-8; bytes that are not GBK become U+FFFD.
std::string GbkToUtf8(const std::string &gbk);
// The message of a Windows error code, in UTF-8, without a trailing newline.
std::string SystemErrorText(unsigned long code);
