/*
 * Loads a whole file with a single read into a buffer sized beforehand; a failure returns false
 * with a message that starts with the path.
 */
#include "win32/FileIo.h"

#include <windows.h>

#include "win32/Text.h"

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error) {
    bytes->clear();
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = path + ": cannot open: " + SystemErrorText(GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(file, &size) != 0;
    // The cap keeps the size within the DWORD that ReadFile takes; a file of exactly 1 GiB still
    // passes.
    if (ok && size.QuadPart > 0x40000000) {
        *error = path + ": the file is larger than 1 GiB";
        CloseHandle(file);
        return false;
    }
    if (ok) {
        bytes->resize((size_t)size.QuadPart);
        DWORD got = 0;
        // An empty file succeeds without a read, and fewer bytes than the measured size count as a
        // failure.
        ok = bytes->empty() ||
             (ReadFile(file, bytes->data(), (DWORD)bytes->size(), &got, nullptr) &&
              got == bytes->size());
    }
    if (!ok)
        *error = path + ": cannot read: " + SystemErrorText(GetLastError());
    CloseHandle(file);
    return ok;
}
