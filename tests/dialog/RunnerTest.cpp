// The dialog runner's window environment: what exists while the settings
// dialog is up and that nothing of it is left once the dialog has ended, on a
// system of the NT family and as on a 95-family system and one before
// version 4 (the flags the module entry would set there).  The test program
// carries the module's resources and stands in for the module; the dialog
// is driven from a second thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "curve/CurveParams.h"
#include "dialog/DialogState.h"
#include "dialog/Runner.h"
#include "host/PluginLib.h"
#include "plugin/ModuleGlobals.h"

// The module entry's values, which the module's own entry sets.
HINSTANCE gInstance = nullptr;
uint32_t gOsWin95 = 0;
uint32_t gOsWin4Plus = 0;

namespace {

const wchar_t kDialogTitle[] = L"\u6446\u52a8\u8bbe\u7f6e";  // 摆动设置

// The settings dialog of this process, once it is up: other test programs
// show the same dialog on the same display meanwhile.
HWND WaitForDialog(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        HWND w = nullptr;
        while ((w = FindWindowExW(nullptr, w, L"#32770", kDialogTitle)) != nullptr) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId() && IsWindowVisible(w))
                return w;
        }
        Sleep(10);
    }
    return nullptr;
}

struct Seen {
    bool shown = false;
    bool hook = false, hookDialog = false, brush = false;
};

TEST(DialogRunner, TheEnvironmentLastsAsLongAsTheDialog) {
    gInstance = GetModuleHandleW(nullptr);
    struct Case {
        const char *name;
        uint32_t win95, win4Plus;
        int endWith;  // the button the driver clicks
        bool accepted;
    } cases[] = {
        {"NT 4 or later, OK", 0, 1, IDOK, true},
        {"95 family, Cancel", 1, 1, IDCANCEL, false},
        {"before version 4 (no 3-D controls library here), OK", 0, 0, IDOK, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gOsWin95 = c.win95;
        gOsWin4Plus = c.win4Plus;
        Handle settings = NewHandle((int32_t)sizeof(CurveParams));
        ASSERT_NE(settings, nullptr);
        WriteDefaultCurveParams((CurveParams *)*settings);
        HostParamBlock host = {};
        host.paramsHandle = settings;
        PluginData data = {};
        data.host = &host;
        data.dialogPending = 1;
        data.height = data.width = 0;  // no proxy: the preview renders nothing

        Seen seen;
        std::thread driver([&] {
            HWND dialog = WaitForDialog(20000);
            if (!dialog)
                return;
            seen.shown = true;
            seen.hook = gHook != nullptr;
            for (int waited = 0; gHookDialog != dialog && waited < 2000; waited += 10) Sleep(10);
            seen.hookDialog = gHookDialog == dialog;
            seen.brush = gDialogBrush != nullptr;
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(c.endWith, BN_CLICKED),
                         (LPARAM)GetDlgItem(dialog, c.endWith));
        });
        const bool accepted = RunDialog(&data);
        driver.join();
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(data.result, c.accepted ? 0 : 1);
        EXPECT_TRUE(seen.hook);
        EXPECT_TRUE(seen.hookDialog);
        EXPECT_EQ(seen.brush, c.win95 != 0);
        // Nothing of the environment is left.
        EXPECT_EQ(gHook, nullptr);
        EXPECT_EQ(gHookDialog, nullptr);
        EXPECT_EQ(gDialogBrush, nullptr);
        EXPECT_EQ(gCtl3dSubclassDlgEx, nullptr);
        EXPECT_EQ(gPluginData, &data);
        EXPECT_EQ(data.activeTable, data.curveTable);
        DisposeHandle(settings);
    }
    gOsWin95 = 0;
    gOsWin4Plus = 0;
    gInstance = nullptr;
}

}  // namespace
