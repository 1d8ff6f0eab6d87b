/*
 * Supplies the tests with images in shared memory, throwaway folders, whole-file reads and writes,
 * repeatable noise images and runs of the host program. An image is copied into a mapping, the
 * filter works on the mapped form, and the rows are copied out again before the mapping is closed.
 * The host program runs as a child process whose output goes to temporary files, read back and
 * deleted once it has ended. Failures in the mapping, folder and process helpers are recorded as
 * test failures without stopping the test, while the file helpers report only through their return
 * value.
 */
#include "TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "win32/Paths.h"
#include "win32/Text.h"

namespace {

// INVALID_HANDLE_VALUE asks for memory backed by the paging file instead of a disk file; Windows
// takes the size as two 32-bit halves. On failure the null handle is returned after the failure is
// recorded.
HANDLE MakeMapping(uint64_t bytes) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        (DWORD)(bytes >> 32), (DWORD)bytes, nullptr);
    EXPECT_NE(mapping, nullptr) << "cannot make a mapping of " << bytes << " bytes";
    return mapping;
}

// A writable view of rows top .. bottom - 1, or null.
uint8_t *MapRows(const MappedImage &image, int32_t top, int32_t bottom, View *view) {
    // The rectangle is top, left, bottom, right in 16 bits, so row numbers and width must not
    // exceed 32767.
    std::string error;
    const Rect16 rows = {(int16_t)top, 0, (int16_t)bottom, (int16_t)image.width};
    // A copy of the description, marked writable, over the same mapping: tests can thus fill an
    // image that the filter is given as read-only.
    const MappedImage writable = {image.width, image.height, image.channels, image.mapping, true};
    if (!MapRect(writable, "test image", rows, kViewWrite, view, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return view->data;
}

}  // namespace

// The delegated constructor makes the mapping first, so that there is memory to copy the rows
// into.
TestMapping::TestMapping(const Image &image, bool writable)
    : TestMapping(image.width, image.height, image.channels, writable) {
    WriteRows(0, image);
}

TestMapping::TestMapping(int32_t width, int32_t height, int32_t channels, bool writable) {
    image_ = MappedImage{width, height, channels, nullptr, writable};
    // The size is computed from the fields set just above, so they have to be filled in before
    // this call.
    image_.mapping = MakeMapping(image_.Bytes());
}

TestMapping::~TestMapping() {
    if (image_.mapping)
        CloseHandle(image_.mapping);
}

// `bottom` is exclusive: rows 10 to 14 give a height of 4. If mapping fails, the result has its
// dimensions but no pixels.
Image TestMapping::ReadRows(int32_t top, int32_t bottom) const {
    Image rows;
    rows.width = image_.width;
    rows.height = bottom - top;
    rows.channels = image_.channels;
    View view;
    if (const uint8_t *p = MapRows(image_, top, bottom, &view))
        rows.pixels.assign(p, p + (size_t)rows.height * rows.RowBytes());
    // The pixels were copied into the vector, so they outlive the view.
    UnmapView(&view);
    return rows;
}

// The byte count comes from `rows` alone, so its width and channels must be those of the mapping.
void TestMapping::WriteRows(int32_t top, const Image &rows) {
    View view;
    if (uint8_t *p = MapRows(image_, top, top + rows.height, &view))
        memcpy(p, rows.pixels.data(), rows.pixels.size());
    UnmapView(&view);
}

// `request` is taken by value, so the pointers to the local mappings never reach the caller's
// copy.
bool RunOnImages(HostSession *session, RunRequest request, const Image &source, const Image *mask,
                 Image *output, RunResult *result) {
    // The output starts as a copy of the source, so rows the filter does not write keep the
    // source's pixels.
    TestMapping in(source, false), out(source, true);
    std::unique_ptr<TestMapping> grey(mask ? new TestMapping(*mask, false) : nullptr);
    request.source = &in.Mapped();
    request.dest = &out.Mapped();
    request.mask = grey ? &grey->Mapped() : nullptr;
    // The result is held back so that the output is read even after a failed run, while its
    // mapping still exists.
    const bool ok = RunFilter(session, request, result);
    *output = out.Read();
    return ok;
}

// The process id keeps test programs running side by side apart, and the serial keeps folders
// within one program apart.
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
        // A name already taken, perhaps by a folder left behind under the same process id, only
        // leads to the next serial; any other error would repeat forever and ends the loop.
        // `path_` then stays empty, which tells the destructor to do nothing.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "cannot create a temporary folder";
            return;
        }
    }
}

// Deletes the files directly in the folder, then the folder itself; Windows removes only empty
// directories, so one with a subfolder stays.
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
        // An open search keeps the directory in use, so it is closed before the removal.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

std::string BuiltModulePath() { return std::string(DefaultPluginFolder()) + "/Waver4K.4kf"; }

// Expects the program beside the test program: everything after the last slash or backslash is
// replaced. Without either, npos + 1 wraps to 0 and the bare name is left.
std::string HostProgramPath() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return WideToUtf8(path.substr(0, path.find_last_of(L"\\/") + 1)) + "waverhost.exe";
}

// Replaces an existing file. An empty vector makes an empty file and counts as success; a short
// write does not.
bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = bytes.empty() || (WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written,
                                                nullptr) && written == bytes.size());
    CloseHandle(file);
    return ok;
}

// Returns an empty vector for a missing file, a failed or short read and an empty file alike, so
// callers that must tell these apart need another check.
std::vector<uint8_t> ReadBytes(const std::string &path) {
    // Whoever else has the file open, also for writing, it is read as it is.
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<uint8_t> bytes;
    LARGE_INTEGER size;
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    if (GetFileSizeEx(file, &size)) {
        bytes.resize((size_t)size.QuadPart);
        DWORD got = 0;
        if (!bytes.empty() && (!ReadFile(file, bytes.data(), (DWORD)bytes.size(), &got, nullptr) ||
                               got != bytes.size()))
            bytes.clear();
    }
    CloseHandle(file);
    return bytes;
}

Image MakeImage(int32_t width, int32_t height, int32_t channels, uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.pixels.resize((size_t)width * height * channels);
    // The same seed gives the same image. The added 1 makes seed 0 start from state 1, whose first
    // byte is 1015568748 >> 24 = 60.
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t &p : image.pixels) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        p = (uint8_t)(state >> 24);
    }
    return image;
}

static std::string ReadAndDelete(const std::wstring &path) {
    const std::vector<uint8_t> bytes = ReadBytes(WideToUtf8(path));
    DeleteFileW(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

ProcessResult RunHost(const std::vector<std::string> &args) {
    ProcessResult result;
    std::wstring line = L"\"" + Utf8ToWide(HostProgramPath()) + L"\"";
    // Quotes keep an argument with spaces, such as a list of points, in one piece.
    for (const std::string &a : args)
        line += L" \"" + Utf8ToWide(a) + L"\"";

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static int serial = 0;
    const std::wstring stem = std::wstring(temp) + L"waver-run-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    const std::wstring outPath = stem + L".out", errPath = stem + L".err";
    // TRUE makes the handles inheritable; the child gets them only because CreateProcessW is also
    // told to pass handles on.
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
    // CreateProcessW may write into its command line, so it gets a writable, null-terminated copy.
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    if (CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &si, &pi)) {
        // A child that hangs is ended, so that it cannot keep the test
        // program's output open and stall the whole run.
        if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_TIMEOUT) {
            ADD_FAILURE() << "the host application did not finish within 120 s; ended";
            TerminateProcess(pi.hProcess, 124);
            // Termination completes only after the call returns, so this wait ensures that the
            // exit code read below is final, here 124.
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
    // These handles do not share deletion, so the files could not be deleted while they are open.
    CloseHandle(out);
    CloseHandle(err);
    result.out = ReadAndDelete(outPath);
    result.err = ReadAndDelete(errPath);
    return result;
}

const wchar_t kDialogTitle[] = L"\u6446\u52a8\u8bbe\u7f6e";

// Looks at once and then every 10 ms; with ms = 25 it looks at 0, 10, 20 and 30 before giving up
// with null.
HWND WaitForProcessDialog(DWORD processId, int ms) {
    for (int waited = 0;; waited += 10) {
        HWND w = nullptr;
        // Passing the last match back in continues the search behind it, so dialogs with the same
        // title in other processes are stepped over. #32770 is the window class of Windows
        // dialogs.
        while ((w = FindWindowExW(nullptr, w, L"#32770", kDialogTitle)) != nullptr) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == processId && IsWindowVisible(w))
                return w;
        }
        if (waited >= ms)
            return nullptr;
        Sleep(10);
    }
}
