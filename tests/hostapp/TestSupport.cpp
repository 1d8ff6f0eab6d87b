#include "TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "FileIo.h"
#include "Paths.h"
#include "Text.h"

TempFolder::TempFolder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    static int serial = 0;
    for (;;) {
        std::wstring candidate = std::wstring(base) + L"waver-hostapp-" +
                                 std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(++serial);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = WideToUtf8(candidate);
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot create a temporary folder";
            return;
        }
    }
}

TempFolder::~TempFolder() {
    if (path_.empty())
        return;
    const std::wstring folder = Utf8ToWide(path_);
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((folder + L"\\" + entry.cFileName).c_str());
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

std::string BuiltModulePath() { return std::string(DefaultPluginFolder()) + "/Waver4K.4kf"; }

std::string HostProgramPath() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return WideToUtf8(path.substr(0, path.find_last_of(L"\\/") + 1)) + "waverhost.exe";
}

bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::string error;
    return WriteFileReplacing(path, bytes, &error);
}

std::vector<uint8_t> ReadBytes(const std::string &path) {
    std::vector<uint8_t> bytes;
    std::string error;
    ReadWholeFile(path, &bytes, &error);
    return bytes;
}

Image MakeImage(int32_t width, int32_t height, int32_t channels, uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.resize((size_t)width * height * channels);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t &p : image.pixels) {
        state = state * 1664525u + 1013904223u;
        p = (uint8_t)(state >> 24);
    }
    return image;
}

void SavePng(const Image &image, const std::string &path) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(EncodePng(image, &bytes));
    ASSERT_TRUE(WriteBytes(path, bytes));
}

static std::string ReadAndDelete(const std::wstring &path) {
    const std::vector<uint8_t> bytes = ReadBytes(WideToUtf8(path));
    DeleteFileW(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

ProcessResult RunHost(const std::vector<std::string> &args,
                      const std::vector<std::string> &environment) {
    ProcessResult result;
    std::wstring line = L"\"" + Utf8ToWide(HostProgramPath()) + L"\"";
    for (const std::string &a : args)
        line += L" \"" + Utf8ToWide(a) + L"\"";

    // The child's environment: ours plus the extra entries.
    std::wstring block;
    wchar_t *own = GetEnvironmentStringsW();
    for (const wchar_t *p = own; *p; p += wcslen(p) + 1)
        block += std::wstring(p) + L'\0';
    FreeEnvironmentStringsW(own);
    for (const std::string &e : environment)
        block += Utf8ToWide(e) + L'\0';
    block += L'\0';

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static int serial = 0;
    const std::wstring stem = std::wstring(temp) + L"waver-run-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    const std::wstring outPath = stem + L".out", errPath = stem + L".err";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    if (CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, (void *)block.c_str(), nullptr, &si, &pi)) {
        // A child that hangs is ended, so that it cannot keep the test
        // program's output open and stall the whole run.
        if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_TIMEOUT) {
            ADD_FAILURE() << "the host application did not finish within 120 s; ended";
            TerminateProcess(pi.hProcess, 124);
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        result.exitCode = (int)code;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        ADD_FAILURE() << "cannot start " << HostProgramPath();
    }
    CloseHandle(out);
    CloseHandle(err);
    result.out = ReadAndDelete(outPath);
    result.err = ReadAndDelete(errPath);
    return result;
}
