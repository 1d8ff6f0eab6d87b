#include "module/ModuleFile.h"
#include "win32/Paths.h"

#include <windows.h>

#include <algorithm>

#include "module/ModuleLayout.h"
#include "win32/FileIo.h"
#include "win32/Text.h"

namespace {

bool EndsWithModuleExtension(const std::wstring &name) {
    const size_t n = sizeof(kModuleExtension) - 1;
    if (name.size() < n)
        return false;
    std::wstring tail = name.substr(name.size() - n);
    for (wchar_t &c : tail)
        c = (wchar_t)towlower(c);
    return tail == Utf8ToWide(kModuleExtension);
}

// True when every byte of [p, p + size) lies in committed, readable memory.
// A damaged module can declare resource data beyond the end of its file; the
// check keeps the host from reading past the mapping.
bool Readable(const void *p, size_t size) {
    const uint8_t *at = (const uint8_t *)p;
    const uint8_t *end = at + size;
    if (end < at)
        return false;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(at, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT)
            return false;
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                               PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                               PAGE_EXECUTE_WRITECOPY;
        if (!(info.Protect & readable) || (info.Protect & PAGE_GUARD))
            return false;
        at = (const uint8_t *)info.BaseAddress + info.RegionSize;
    }
    return true;
}

// Checks that the file holds every section its headers declare.  The system
// maps a truncated module's missing bytes as zeros, which could make a cut
// property list look whole, so a short file is refused before it is opened.
bool CheckFileLayout(const std::string &path, std::string *error) {
    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file, error))
        return false;
    return CheckModuleLayout(file.data(), file.size(), error);
}

HRSRC FindPropertyList(HMODULE module) {
    // The property list is in US English; a module that put it under another
    // language is still found by the language-neutral search.
    HRSRC found = FindResourceExW(module, Utf8ToWide(kPropertyListType).c_str(),
                                  MAKEINTRESOURCEW(kPropertyListId),
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (!found)
        found = FindResourceW(module, MAKEINTRESOURCEW(kPropertyListId),
                              Utf8ToWide(kPropertyListType).c_str());
    return found;
}

}  // namespace

bool FindModules(const std::string &folderOrModule, std::vector<std::string> *modules,
                 std::string *error) {
    modules->clear();
    const std::wstring path = Utf8ToWide(folderOrModule);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = ShownPath(folderOrModule) + ": no such file or folder";
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        modules->push_back(folderOrModule);
        return true;
    }
    std::wstring folder = path;
    // Names are joined in the folder's own style (a Unix path stays one).
    const wchar_t separator = path.find(L'\\') == std::wstring::npos ? L'/' : L'\\';
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
        folder += separator;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return true;
        *error = ShownPath(folderOrModule) + ": cannot list the folder: " + SystemErrorText(code);
        return false;
    }
    do {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            EndsWithModuleExtension(entry.cFileName))
            modules->push_back(WideToUtf8(folder + entry.cFileName));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(modules->begin(), modules->end());
    return true;
}

bool ReadPropertyListBytes(const std::string &modulePath, std::vector<uint8_t> *bytes,
                           std::string *error) {
    bytes->clear();
    if (!CheckFileLayout(modulePath, error))
        return false;
    HMODULE module = LoadLibraryExW(Utf8ToWide(modulePath).c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        *error = "cannot open it as a Windows module: " + SystemErrorText(GetLastError());
        return false;
    }
    bool ok = false;
    HRSRC resource = FindPropertyList(module);
    if (!resource) {
        *error = "it carries no property list (no PIPL resource " +
                 std::to_string(kPropertyListId) + "); it is not a filter module";
    } else {
        const DWORD size = SizeofResource(module, resource);
        HGLOBAL loaded = LoadResource(module, resource);
        const void *data = loaded ? LockResource(loaded) : nullptr;
        if (!data) {
            *error = "its property list cannot be loaded: " + SystemErrorText(GetLastError());
        } else if (!Readable(data, size)) {
            *error = "its property list lies beyond the end of the file (the file is truncated)";
        } else {
            bytes->assign((const uint8_t *)data, (const uint8_t *)data + size);
            ok = true;
        }
    }
    FreeLibrary(module);
    return ok;
}

bool ReadModuleInfo(const std::string &modulePath, PropertyList *list, std::string *error) {
    std::vector<uint8_t> bytes;
    if (!ReadPropertyListBytes(modulePath, &bytes, error))
        return false;
    return ParsePropertyList(bytes.data(), bytes.size(), list, error);
}
