// The host program as a user runs it: separate processes, real files, the
// settings file between program runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "FileIo.h"
#include "Script.h"
#include "TestSupport.h"
#include "Text.h"

namespace {

class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        input = folder.File("in.png");
        SavePng(MakeImage(64, 300, 4, 7), input);
        settings = "WAVER_SETTINGS_FILE=" + folder.File("settings.bin");
    }
    TempFolder folder;
    std::string input, settings;
};

TEST_F(HostProgramTest, LastSettingsCarryOverToTheNextProgramRun) {
    const ProcessResult first =
        RunHost({"apply", input, folder.File("a.png"), "--points", "0,1 12,64 -7,128", "--edge",
                 "repeat", "--record", folder.File("rec.json")},
                {settings});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_NE(first.out.find("(64 x 300, "), std::string::npos) << first.out;
    ASSERT_TRUE(FileExists(folder.File("settings.bin")));

    // No settings given: the second program run repeats the first.
    const ProcessResult second = RunHost({"apply", input, folder.File("b.png"), "--quiet"}, {settings});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(ReadBytes(folder.File("b.png")), ReadBytes(folder.File("a.png")));

    // The recorded script replays to the same image in a run without the file.
    const ProcessResult replay = RunHost(
        {"apply", input, folder.File("c.png"), "--script", folder.File("rec.json")},
        {"WAVER_SETTINGS_FILE=" + folder.File("other.bin")});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(ReadBytes(folder.File("c.png")), ReadBytes(folder.File("a.png")));
    Script recorded;
    std::string error;
    ASSERT_TRUE(LoadScriptFile(folder.File("rec.json"), &recorded, &error)) << error;
    ASSERT_EQ(recorded.items.items.size(), 4u);
    EXPECT_EQ(recorded.items.items[0].floats, (std::vector<double>{0, 1, 12, 64, -7, 128}));
}

TEST_F(HostProgramTest, AbortAfterTheFirstBandLeavesNoOutput) {
    const std::string output = folder.File("out.png");
    // An earlier output must survive an aborted run untouched.
    ASSERT_TRUE(WriteBytes(output, {'o', 'l', 'd'}));
    const ProcessResult run = RunHost({"apply", input, output, "--points", "5,1 5,128"},
                                      {settings, "WAVER_ABORT_AFTER_BANDS=1"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_NE(run.err.find("stopped"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("was not written"), std::string::npos) << run.err;
    EXPECT_EQ(ReadBytes(output), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // No temporary file is left in the folder either.
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((Utf8ToWide(folder.File("*.tmp"))).c_str(), &entry);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE);
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    EXPECT_FALSE(FileExists(folder.File("settings.bin")));
}

TEST_F(HostProgramTest, DamagedSettingsFileIsIgnoredForTheDefaults) {
    ASSERT_TRUE(WriteBytes(folder.File("settings.bin"), {'W', 'V', 'R', 'S', 9, 0}));
    const ProcessResult run = RunHost({"apply", input, folder.File("out.png")}, {settings});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("not a settings file of this version; it is ignored"), std::string::npos)
        << run.err;
    // The default curve displaces nothing.
    Image in, out;
    std::string error;
    ASSERT_TRUE(LoadPng(input, &in, &error)) << error;
    ASSERT_TRUE(LoadPng(folder.File("out.png"), &out, &error)) << error;
    EXPECT_EQ(out.pixels, in.pixels);
    // The run's settings replace the damaged file.
    EXPECT_EQ(ReadBytes(folder.File("settings.bin")).size(), 416u);
}

// Other About boxes come up at the same time, as on a loaded machine, where a
// box can come up after the close timer's first tick; each of them closes.
TEST_F(HostProgramTest, AboutBoxOpensAndCloses) {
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

TEST_F(HostProgramTest, UnknownCommandShowsUsage) {
    const ProcessResult run = RunHost({"blur"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("unknown command 'blur'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("apply IN.png OUT.png"), std::string::npos) << run.err;
}

}  // namespace
