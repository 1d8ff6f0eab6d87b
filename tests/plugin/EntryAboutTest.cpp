// The About selector through the built module's entry point: the modal About
// box appears, owned by the host's window, and a click, Enter or Esc closes
// it.  A helper thread plays the user: it finds the box, records what it saw
// and gives the input; the test thread checks the record afterwards.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "EntryModule.h"
#include "host/PluginLib.h"
#include "plugin/PluginData.h"

namespace {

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
    volatile LONG entryReturned = 0;  // set by the test thread: stop looking
    Gesture gesture = Gesture::Click;
    HWND dialog = nullptr;  // the About box, once found
    HWND owner = nullptr;   // its owner window
    std::vector<std::wstring> texts;  // its child windows' texts, in order
    HWND clickTarget = nullptr;  // the window a click was given to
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

// The input goes to the box's own message queue, as the system queues it,
// rather than through the shared display: other test programs may show
// windows on it at the same time and take the focus or the pointer.

// A key press as the system queues it for the focused box; the box's modal
// loop turns Enter and Esc into its commands.
void PressKey(HWND dialog, WORD key) {
    UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
    PostMessageW(dialog, WM_KEYDOWN, key, 1 | scan << 16);
    PostMessageW(dialog, WM_KEYUP, key, 1 | scan << 16 | 3u << 30);
}

// A left click at the centre of the box, which lies on one of its texts.
// The click goes where the system would send it: to the control under the
// point unless that control lets clicks through to the box.
void ClickCentre(HWND dialog, UserLog *log) {
    RECT r;
    GetClientRect(dialog, &r);
    POINT client = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    POINT screen = client;
    ClientToScreen(dialog, &screen);
    HWND target = dialog;
    POINT at = client;
    HWND child = ChildWindowFromPointEx(dialog, client, CWP_SKIPINVISIBLE);
    if (child && child != dialog &&
        SendMessageW(child, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y)) != HTTRANSPARENT) {
        target = child;
        at = screen;
        ScreenToClient(child, &at);
    }
    log->clickTarget = target;
    PostMessageW(target, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
    PostMessageW(target, WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
}

DWORD WINAPI PlayUser(void *param) {
    UserLog *log = (UserLog *)param;
    HWND dialog = nullptr;
    for (DWORD waited = 0; !dialog && !log->entryReturned && waited < kAppearTimeoutMs;
         waited += 20) {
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
    case Gesture::Click: ClickCentre(dialog, log); break;
    case Gesture::Enter: PressKey(dialog, VK_RETURN); break;
    case Gesture::Escape: PressKey(dialog, VK_ESCAPE); break;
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

// Calls the entry point with the About selector and a fresh slot while the
// helper thread plays the user with the gesture; returns the result and
// leaves the slot's value in *slot.
int16_t RunAbout(AboutRecord *about, Gesture gesture, intptr_t *slot, UserLog *log) {
    log->testThread = GetCurrentThreadId();
    log->gesture = gesture;
    HANDLE user = CreateThread(nullptr, 0, PlayUser, log, 0, nullptr);
    if (!user)
        return 0x5A5A;
    *slot = 0;
    int16_t result = 0x5A5A;
    EntryPoint()(kSelAbout, about, slot, &result);
    InterlockedExchange(&log->entryReturned, 1);
    WaitForSingleObject(user, INFINITE);
    CloseHandle(user);
    return result;
}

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
        intptr_t slot = 0;
        EXPECT_EQ(RunAbout(&about, gesture, &slot, &log), kResultOk);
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
        if (gesture == Gesture::Click) {
            EXPECT_EQ(log.clickTarget, log.dialog) << "a text took the click";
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
    UserLog log;  // closes the box should one appear after all
    intptr_t slot = 0;
    EXPECT_EQ(RunAbout(&about, Gesture::Escape, &slot, &log), kResultOk);
    EXPECT_EQ(log.dialog, nullptr) << "the box appeared without a valid owner";
    EXPECT_NE(slot, 0);
    DisposePtr((void *)slot);
}

}  // namespace
