/*
 * Reads and writes whole files through Win32 and answers yes-or-no questions about paths. Paths
 * are converted from UTF-8 to wide characters before they reach the system. The reader and the
 * writer report failure by returning false with a message that starts with the path. No state is
 * kept between calls, so each function closes the handles it opens.
 */
#include "FileIo.h"

#include <windows.h>

#include "Text.h"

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
    // The cap also keeps the size within the DWORD that ReadFile takes: exactly 0x40000000 bytes
    // still passes, one more is refused before the buffer grows.
    if (ok && size.QuadPart > 0x40000000) {
        *error = path + ": the file is larger than 1 GiB";
        CloseHandle(file);
        return false;
    }
    if (ok) {
        bytes->resize((size_t)size.QuadPart);
        DWORD got = 0;
        // An empty file succeeds without a read; otherwise a count short of the size is a failure.
        ok = bytes->empty() ||
             (ReadFile(file, bytes->data(), (DWORD)bytes->size(), &got, nullptr) &&
              got == bytes->size());
    }
    if (!ok)
        *error = path + ": cannot read: " + SystemErrorText(GetLastError());
    CloseHandle(file);
    return ok;
}

bool WriteFileReplacing(const std::string &path, const std::vector<uint8_t> &bytes,
                        std::string *error) {
    // The temporary name lies in the same folder, so the rename cannot turn
    // into a copy across volumes.
    const std::wstring target = Utf8ToWide(path);
    // The process id keeps two processes writing the same target apart: process 1234 writes
    // out.png through out.png.waver-1234.tmp.
    const std::wstring temp = target + L".waver-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = path + ": cannot create a file in its folder: " + SystemErrorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    bool ok = bytes.empty() ||
              (WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr) &&
               written == bytes.size());
    // Flushing before the rename keeps the target's name from pointing at data still on its way to
    // the disk.
    ok = ok && FlushFileBuffers(file);
    // Saved here because CloseHandle and DeleteFileW may overwrite the thread's last error.
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temp.c_str());
        *error = path + ": cannot write: " + SystemErrorText(writeError);
        return false;
    }
    if (!MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        DeleteFileW(temp.c_str());
        *error = path + ": cannot replace it: " + SystemErrorText(code);
        return false;
    }
    return true;
}

bool FileExists(const std::string &path) {
    const DWORD a = GetFileAttributesW(Utf8ToWide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool SameFile(const std::string &a, const std::string &b) {
    // Zero access is enough to query a file's identity, and the backup flag lets folders be opened
    // too.
    HANDLE fa = CreateFileW(Utf8ToWide(a).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (fa == INVALID_HANDLE_VALUE)
        return false;
    // The first handle stays open until both identities are read, since a file index is only sure
    // to hold while the file is open.
    HANDLE fb = CreateFileW(Utf8ToWide(b).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool same = false;
    if (fb != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION ia, ib;
        if (GetFileInformationByHandle(fa, &ia) && GetFileInformationByHandle(fb, &ib))
            same = ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                   ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
        CloseHandle(fb);
    }
    CloseHandle(fa);
    if (!same) {
        // Some file systems report no file index; fall back to the full names.
        wchar_t na[MAX_PATH], nb[MAX_PATH];
        if (GetFullPathNameW(Utf8ToWide(a).c_str(), MAX_PATH, na, nullptr) &&
            GetFullPathNameW(Utf8ToWide(b).c_str(), MAX_PATH, nb, nullptr))
            same = lstrcmpiW(na, nb) == 0;
    }
    return same;
}

bool ParentFolderExists(const std::string &path) {
    wchar_t full[MAX_PATH];
    wchar_t *name = nullptr;
    // A path ending in a backslash has no file part, so name stays null and the answer is false.
    if (!GetFullPathNameW(Utf8ToWide(path).c_str(), MAX_PATH, full, &name) || !name)
        return false;
    *name = 0;
    // Cut at the file part, C:\out\a.png is now C:\out\, which must be an existing folder.
    const DWORD a = GetFileAttributesW(full);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
