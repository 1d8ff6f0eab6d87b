/*
 * Looks up a path's attributes, turns away folders, and joins the two 32-bit halves of the size
 * into one number.
 */
#include "FileSize.h"

#include <windows.h>

#include "Text.h"

bool FileSizeOf(const std::string &path, uint64_t *size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    *size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    return true;
}
