// waverhost: the host application.  Arguments arrive as UTF-16 from the
// system and are handled as UTF-8; output is UTF-8 text.
#include <windows.h>

#include <ostream>
#include <streambuf>

#include "Limits.h"
#include "commands/Commands.h"
#include "win32/Text.h"

namespace {

// An output stream buffer over a standard handle that writes whole lines:
// to a console as UTF-16 (a console would take UTF-8 bytes written one by
// one for characters of its own code page), to a file or pipe as the UTF-8
// bytes themselves, with no CR added.
class HandleBuf : public std::streambuf {
public:
    explicit HandleBuf(DWORD which) : handle_(GetStdHandle(which)) {
        DWORD mode;
        console_ = GetConsoleMode(handle_, &mode) != 0;
    }
    ~HandleBuf() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof())
            return traits_type::not_eof(c);
        pending_ += (char)c;
        if (c == '\n')
            sync();
        return c;
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        pending_.append(s, (size_t)n);
        if (pending_.find('\n') != std::string::npos)
            sync();
        return n;
    }
    int sync() override {
        if (pending_.empty())
            return 0;
        DWORD written = 0;
        if (console_) {
            const std::wstring wide = Utf8ToWide(pending_);
            WriteConsoleW(handle_, wide.data(), (DWORD)wide.size(), &written, nullptr);
        } else {
            WriteFile(handle_, pending_.data(), (DWORD)pending_.size(), &written, nullptr);
        }
        pending_.clear();
        return 0;
    }

private:
    HANDLE handle_;
    bool console_ = false;
    std::string pending_;
};

// A crash (in the host or in a filter module) ends the process at once with
// kHostCrashExitCode.  What called the host learns of the crash from its
// exit and from its output ending.
LONG WINAPI EndOnCrash(EXCEPTION_POINTERS *) {
    TerminateProcess(GetCurrentProcess(), (UINT)kHostCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(EndOnCrash);
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i)
        args.push_back(WideToUtf8(wide[i]));
    if (wide)
        LocalFree(wide);
    HandleBuf outBuf(STD_OUTPUT_HANDLE), errBuf(STD_ERROR_HANDLE);
    std::ostream out(&outBuf), err(&errBuf);
    const int code = RunCommand(args, out, err);
    out.flush();
    err.flush();
    return code;
}
