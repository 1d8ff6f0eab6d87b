// The host program's own commands as separate processes.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "TestSupport.h"
#include "win32/Text.h"

namespace {

// Other About boxes come up at the same time, as on a loaded machine, where a
// box can come up after the close timer's first tick; each of them closes.
TEST(HostProgram, AboutBoxOpensAndCloses) {
    std::vector<HANDLE> others;
    for (int i = 0; i < 5; ++i) {
        std::wstring line = L"\"" + Utf8ToWide(HostProgramPath()) + L"\" about --close-after 300";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                   nullptr, nullptr, &si, &pi));
        CloseHandle(pi.hThread);
        others.push_back(pi.hProcess);
    }
    const ProcessResult run = RunHost({"about", "--close-after", "300"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("About box of 摆动 closed"), std::string::npos) << run.out;
    for (HANDLE process : others) {
        if (WaitForSingleObject(process, 60000) == WAIT_TIMEOUT) {
            ADD_FAILURE() << "an About box stayed open";
            TerminateProcess(process, 124);
            WaitForSingleObject(process, INFINITE);
        }
        DWORD code = 1;
        GetExitCodeProcess(process, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(process);
    }
}

// A delay the box could not be closed after would leave it open for good.
TEST(HostProgram, AboutRefusesADelayThatIsNotOne) {
    for (const char *delay : {"-5", "abc", "12ms", "", "99999999999", "+3"}) {
        SCOPED_TRACE(delay);
        const ProcessResult run = RunHost({"about", "--close-after", delay});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("usage: waverhost about"), std::string::npos) << run.err;
    }
    const ProcessResult run = RunHost({"about", "--close-after"});
    EXPECT_EQ(run.exitCode, 2);
}

TEST(HostProgram, UnknownCommandShowsUsage) {
    // The front end owns `apply` now; the host has none.
    for (const char *command : {"blur", "apply"}) {
        const ProcessResult run = RunHost({command, "in.png", "out.png"});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find("unknown command '" + std::string(command) + "'"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("serve [--threads N] [FOLDER-OR-MODULE]"), std::string::npos) << run.err;
    }
}

}  // namespace
