// The About selector through the built module's entry point: the modal About
// box appears, owned by the host's window, and a click, Enter or Esc closes
// it.  A helper thread plays the user: it finds the box, records what it saw
// and gives the input; the test thread checks the record afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "host/PluginLib.h"
#include "plugin/PluginData.h"

namespace {

typedef void(PI_CALL *EntryPointProc)(int16_t selector, void *block, intptr_t *dataSlot,
                                      int16_t *result);

EntryPointProc EntryPoint() {
    static HMODULE module = LoadLibraryW(L"..\\plugins\\Waver4K.4kf");
    return module ? (EntryPointProc)(void *)GetProcAddress(module, "ENTRYPOINT1") : nullptr;
}

enum class Gesture { Click, Enter, Escape };

const char *GestureName(Gesture g) {
    switch (g) {
    case Gesture::Click: return "click";
    case Gesture::Enter: return "Enter";
    case Gesture::Escape: return "Esc";
    }
    return "?";
}

const DWORD kAppearTimeoutMs = 5000;  // for the box to show
const DWORD kCloseTimeoutMs = 5000;   // for the gesture to close it

// What the helper thread saw; written only by it, read after it ended.
struct UserLog {
    DWORD testThread = 0;   // the thread running the entry point
    Gesture gesture = Gesture::Click;
    HWND dialog = nullptr;  // the About box, once found
    HWND owner = nullptr;   // its owner window
    std::vector<std::wstring> texts;  // its child windows' texts, in order
    bool closedByGesture = false;
    bool closedByForce = false;  // the gesture failed; WM_CLOSE ended the box
};

BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
    wchar_t cls[16] = {};
    GetClassNameW(window, cls, 16);
    if (wcscmp(cls, L"#32770") == 0 && IsWindowVisible(window)) {
        *(HWND *)found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK CollectText(HWND child, LPARAM texts) {
    wchar_t text[64] = {};
    GetWindowTextW(child, text, 64);
    ((std::vector<std::wstring> *)texts)->push_back(text);
    return TRUE;
}

bool WaitUntilGone(HWND dialog, DWORD timeoutMs) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
        if (!IsWindow(dialog) || !IsWindowVisible(dialog))
            return true;
        Sleep(20);
    }
    return false;
}

void SendKey(WORD key) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = key;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

// A left click at the centre of the box, which lies on one of its texts: the
// static texts must let the click through to the box.
void ClickCentre(HWND dialog) {
    RECT r;
    GetWindowRect(dialog, &r);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
}

DWORD WINAPI PlayUser(void *param) {
    UserLog *log = (UserLog *)param;
    HWND dialog = nullptr;
    for (DWORD waited = 0; !dialog && waited < kAppearTimeoutMs; waited += 20) {
        EnumThreadWindows(log->testThread, FindDialog, (LPARAM)&dialog);
        if (!dialog)
            Sleep(20);
    }
    if (!dialog)
        return 0;
    log->dialog = dialog;
    log->owner = GetWindow(dialog, GW_OWNER);
    EnumChildWindows(dialog, CollectText, (LPARAM)&log->texts);

    switch (log->gesture) {
    case Gesture::Click: ClickCentre(dialog); break;
    case Gesture::Enter: SendKey(VK_RETURN); break;
    case Gesture::Escape: SendKey(VK_ESCAPE); break;
    }
    log->closedByGesture = WaitUntilGone(dialog, kCloseTimeoutMs);
    if (log->closedByGesture)
        return 0;
    // Turn a hang into a failure: ask the box to close, and if even that
    // does not end the modal loop, end the program.
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    log->closedByForce = WaitUntilGone(dialog, kCloseTimeoutMs);
    if (!log->closedByForce) {
        fprintf(stderr, "the About box does not close; ending the test program\n");
        fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return 0;
}

// The host's window that owns the box: a plain top-level window, kept hidden
// (hiding a shown one costs Wine a wait for a window manager that is absent).
struct HostWindow {
    HWND window = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0,
                                  200, 100, nullptr, nullptr, nullptr, nullptr);
    ~HostWindow() { DestroyWindow(window); }
};

TEST(EntryPointAbout, FirstCallShowsTheBoxAndEachGestureClosesIt) {
    ASSERT_NE(EntryPoint(), nullptr) << "cannot load the module";
    const std::vector<std::wstring> kTexts = {L"摆动", L"", L"3.0.4", L"滤镜用于",
                                              L"执行样条剪辑。"};
    for (Gesture gesture : {Gesture::Click, Gesture::Enter, Gesture::Escape}) {
        SCOPED_TRACE(GestureName(gesture));
        HostWindow host;
        ASSERT_NE(host.window, nullptr);
        WindowRecord windowRecord = {host.window};
        AboutRecord about = {&windowRecord};

        UserLog log;
        log.testThread = GetCurrentThreadId();
        log.gesture = gesture;
        HANDLE user = CreateThread(nullptr, 0, PlayUser, &log, 0, nullptr);
        ASSERT_NE(user, nullptr);

        intptr_t slot = 0;
        int16_t result = 0x5A5A;
        EntryPoint()(kSelAbout, &about, &slot, &result);
        WaitForSingleObject(user, INFINITE);
        CloseHandle(user);

        EXPECT_EQ(result, kResultOk);
        ASSERT_NE(slot, 0) << "the first call must create the plug-in's block";
        const PluginData *data = (const PluginData *)slot;
        EXPECT_EQ(data->host, (HostParamBlock *)&about);
        EXPECT_EQ(data->result, kResultOk);
        EXPECT_EQ(data->dialogPending, 0);
        DisposePtr((void *)slot);

        ASSERT_NE(log.dialog, nullptr) << "no About box appeared";
        EXPECT_EQ(log.owner, host.window);
        ASSERT_EQ(log.texts.size(), kTexts.size());
        for (size_t i = 0; i < kTexts.size(); ++i)
            if (i != 1) {  // the notice line's text is checked with the resources
                EXPECT_EQ(log.texts[i], kTexts[i]) << "line " << i;
            }
        EXPECT_TRUE(log.closedByGesture) << "the " << GestureName(gesture)
                                         << " did not close the box";
    }
}

// The box's end code is not the host's business, and a box that cannot be
// shown is not an error: here the host's window is not a window at all.
TEST(EntryPointAbout, ReportsSuccessWhenTheBoxCannotBeShown) {
    ASSERT_NE(EntryPoint(), nullptr);
    WindowRecord windowRecord = {(void *)(intptr_t)0x7FFF0001};  // no such window
    AboutRecord about = {&windowRecord};
    intptr_t slot = 0;
    int16_t result = 0x5A5A;
    EntryPoint()(kSelAbout, &about, &slot, &result);
    EXPECT_EQ(result, kResultOk);
    EXPECT_NE(slot, 0);
    DisposePtr((void *)slot);
}

}  // namespace
