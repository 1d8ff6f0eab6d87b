/*
 * Each conversion asks the system for the length first and then fills a string of that size; input
 * lengths are passed explicitly, so embedded nulls survive and no terminator is counted.
 */
#include "win32/Text.h"

#include <windows.h>

static std::wstring ToWide(const std::string &text, UINT codePage) {
    if (text.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(codePage, 0, text.data(), (int)text.size(), nullptr, 0);
    // A conversion that fails outright gives one U+FFFD per input byte (three bytes, three marks)
    // instead of an empty string.
    if (n <= 0)
        return std::wstring(text.size(), L'\xFFFD');
    std::wstring wide((size_t)n, L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), (int)text.size(), &wide[0], n);
    return wide;
}

std::wstring Utf8ToWide(const std::string &text) { return ToWide(text, CP_UTF8); }

std::string WideToUtf8(const std::wstring &text) {
    if (text.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0,
                                      nullptr, nullptr);
    std::string out((size_t)(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n, nullptr,
                            nullptr);
    return out;
}

std::string GbkToUtf8(const std::string &gbk) { return WideToUtf8(ToWide(gbk, 936)); }

std::string SystemErrorText(unsigned long code) {
    wchar_t *buffer = nullptr;
    // No arguments are passed, so placeholders such as %1 in a system message must be left
    // unexpanded.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, (LPWSTR)&buffer, 0, nullptr);
    std::string text;
    if (n && buffer)
        text = WideToUtf8(std::wstring(buffer, n));
    // FormatMessageW allocated this buffer itself, which makes freeing it with LocalFree the
    // caller's job.
    if (buffer)
        LocalFree(buffer);
    // Trailing spaces and periods go as well, so the text fits inside a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "system error " + std::to_string(code);
    return text;
}
