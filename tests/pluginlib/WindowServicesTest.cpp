// The library's window services on real windows: the preview drawn into a
// window and read back, alerts shown and dismissed by a helper thread, and
// the yield that runs pending messages.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/PluginLib.h"

namespace {

const wchar_t kClassName[] = L"PluginLibTestWindow";

std::atomic<int> gAppMessages;
const UINT kCountMessage = WM_APP + 1;
const UINT kRepostMessage = WM_APP + 2;

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kCountMessage:
        ++gAppMessages;
        return 0;
    case kRepostMessage:
        ++gAppMessages;
        PostMessageW(window, kRepostMessage, 0, 0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// A borderless top-level window whose client area is exactly w x h, away
// from the middle of the screen where other programs' boxes appear.  It has
// no background brush, so nothing repaints over what the test draws.
HWND MakeWindow(int w, int h, const wchar_t *title = L"") {
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = TestWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClassName;
        RegisterClassW(&wc);
        registered = true;
    }
    // Shown after creation rather than created visible: Wine then destroys
    // it without waiting for the display to unmap it.
    HWND window = CreateWindowExW(WS_EX_TOPMOST, kClassName, title, WS_POPUP, 8, 600, w, h,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    UpdateWindow(window);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    return window;
}

COLORREF PixelAt(HWND window, int x, int y) {
    HDC dc = GetDC(window);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}

struct Picture {
    int32_t width, rows, planes, rowBytes;
    std::vector<uint8_t> pixels;
};

// A picture whose pixel (x, r) has the colour Expected(x, r), in `planes`
// interleaved planes; 4-plane pictures carry varying alpha that must not
// show; rows carry 5 bytes of padding.
uint8_t Grey(int x, int r) { return (uint8_t)(40 + 70 * x + 30 * r); }
COLORREF Colour(int x, int r) { return RGB(200 - 60 * x, 30 + 100 * r, 10 + 50 * x + 20 * r); }

Picture MakePicture(int32_t width, int32_t rows, int32_t planes) {
    Picture p = {width, rows, planes, width * planes + 5, {}};
    p.pixels.assign((size_t)p.rowBytes * rows, 0xEE);
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < width; ++x) {
            uint8_t *s = &p.pixels[(size_t)r * p.rowBytes + (size_t)x * planes];
            if (planes < 3) {
                s[0] = Grey(x, r);
                if (planes == 2)
                    s[1] = (uint8_t)(x * 97);
            } else {
                const COLORREF c = Colour(x, r);
                s[0] = GetRValue(c);
                s[1] = GetGValue(c);
                s[2] = GetBValue(c);
                if (planes == 4)
                    s[3] = (uint8_t)(x * 97 + r);
            }
        }
    return p;
}

COLORREF Expected(const Picture &p, int x, int r) {
    return p.planes < 3 ? RGB(Grey(x, r), Grey(x, r), Grey(x, r)) : Colour(x, r);
}

// A parameter block asking for the picture's pixels, as a host fills it.
HostParamBlock BlockFor(Picture &p) {
    HostParamBlock block = {};
    block.outTileRect = {100, 50, (int16_t)(100 + p.rows), (int16_t)(50 + p.width)};
    block.outFirstPlane = 1;  // only the range's width counts
    block.outLastPlane = (int16_t)(p.planes);
    block.outPixels = p.pixels.data();
    block.outRowBytes = p.rowBytes;
    return block;
}

TEST(ShowOutputBuffer, DrawsGreyRgbAndRgbaScaledToTheWindow) {
    for (int32_t planes = 1; planes <= 4; ++planes) {
        SCOPED_TRACE(::testing::Message() << planes << " planes");
        // 3 x 2 pixels into 60 x 40: every pixel becomes a 20 x 20 square.
        HWND window = MakeWindow(60, 40);
        ASSERT_NE(window, nullptr);
        Picture p = MakePicture(3, 2, planes);
        HostParamBlock block = BlockFor(p);
        ShowOutputBuffer(&block, window);
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 3; ++x)
                for (int corner = 0; corner < 4; ++corner) {
                    const int px = 20 * x + 2 + (corner & 1) * 15,
                              py = 20 * r + 2 + (corner >> 1) * 15;
                    EXPECT_EQ(PixelAt(window, px, py), Expected(p, x, r))
                        << "pixel " << x << "," << r << " at " << px << "," << py;
                }
        DestroyWindow(window);
    }
}

TEST(ShowOutputBuffer, KeepsProportionsAndFillsTheMargins) {
    // 2 x 1 pixels into 60 x 40: a 60 x 30 picture from row 5, margins above
    // and below in the dialog's face colour.
    HWND window = MakeWindow(60, 40);
    ASSERT_NE(window, nullptr);
    Picture p = MakePicture(2, 1, 3);
    HostParamBlock block = BlockFor(p);
    ShowOutputBuffer(&block, window);
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    EXPECT_EQ(PixelAt(window, 30, 1), face);
    EXPECT_EQ(PixelAt(window, 30, 4), face);
    EXPECT_EQ(PixelAt(window, 30, 36), face);
    EXPECT_EQ(PixelAt(window, 15, 6), Expected(p, 0, 0));
    EXPECT_EQ(PixelAt(window, 45, 33), Expected(p, 1, 0));
    DestroyWindow(window);
}

TEST(ShowOutputBuffer, DrawsNothingWithoutPixelsOrPlanes) {
    HWND window = MakeWindow(20, 20);
    ASSERT_NE(window, nullptr);
    Picture first = MakePicture(1, 1, 3);
    HostParamBlock block = BlockFor(first);
    ShowOutputBuffer(&block, window);
    const COLORREF before = PixelAt(window, 10, 10);
    ASSERT_EQ(before, Expected(first, 0, 0));

    Picture other = MakePicture(2, 2, 1);
    struct Bad {
        const char *name;
        void (*spoil)(HostParamBlock &);
    } bad[] = {
        {"no pixels", [](HostParamBlock &b) { b.outPixels = nullptr; }},
        {"empty rectangle", [](HostParamBlock &b) { b.outTileRect.bottom = b.outTileRect.top; }},
        {"no planes", [](HostParamBlock &b) { b.outLastPlane = (int16_t)(b.outFirstPlane - 1); }},
        // 65535 x 16385 pixels: a converted copy of 4 bytes a pixel would
        // overflow a 32-bit size and come out tiny.
        {"absurd rectangle",
         [](HostParamBlock &b) {
             b.outTileRect = {-32768, -32768, -16383, 32767};
         }},
    };
    for (const Bad &b : bad) {
        HostParamBlock spoilt = BlockFor(other);
        b.spoil(spoilt);
        ShowOutputBuffer(&spoilt, window);
        EXPECT_EQ(PixelAt(window, 10, 10), before) << b.name;
    }
    ShowOutputBuffer(nullptr, window);
    ShowOutputBuffer(&block, nullptr);
    DestroyWindow(window);
}

// What the helper thread saw of the alert box it dismissed.
struct BoxSeen {
    bool found = false;
    std::wstring text, title;
    HWND owner = nullptr;
    RECT place = {};  // the box's window rectangle
};

BOOL CALLBACK CollectStaticText(HWND child, LPARAM param) {
    wchar_t name[32], text[256];
    GetClassNameW(child, name, 32);
    if (lstrcmpiW(name, L"Static") == 0 && GetWindowTextW(child, text, 256) > 0)
        *(std::wstring *)param = text;
    return TRUE;
}

BOOL CALLBACK FindBox(HWND window, LPARAM param) {
    wchar_t name[32];
    GetClassNameW(window, name, 32);
    if (IsWindowVisible(window) && lstrcmpW(name, L"#32770") == 0) {
        *(HWND *)param = window;
        return FALSE;
    }
    return TRUE;
}

// Calls show() on this thread while a helper looks for a message box of this
// thread for up to `patience` ms, records it and presses its OK button.
BoxSeen RunAlert(void (*show)(), DWORD patience = 5000) {
    BoxSeen seen;
    std::atomic<bool> returned(false);
    const DWORD threadId = GetCurrentThreadId();
    std::thread helper([&] {
        const DWORD start = GetTickCount();
        while (!returned && GetTickCount() - start < patience) {
            HWND box = nullptr;
            EnumThreadWindows(threadId, FindBox, (LPARAM)&box);
            if (box) {
                seen.found = true;
                EnumChildWindows(box, CollectStaticText, (LPARAM)&seen.text);
                wchar_t title[256] = L"";
                GetWindowTextW(box, title, 256);
                seen.title = title;
                seen.owner = GetWindow(box, GW_OWNER);
                GetWindowRect(box, &seen.place);
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                return;
            }
            Sleep(20);
        }
    });
    show();
    returned = true;
    helper.join();
    return seen;
}

// Centred on the owner, and moved in from the work area's edges where it
// would reach past them.
void ExpectCentredOn(const BoxSeen &seen, HWND owner) {
    RECT work, over;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(owner, &over);
    const RECT &b = seen.place;
    const int w = b.right - b.left, h = b.bottom - b.top;
    const int x = over.left + ((over.right - over.left) - w) / 2;
    const int y = over.top + ((over.bottom - over.top) - h) / 2;
    EXPECT_EQ(b.left, std::max<int>(work.left, std::min<int>(x, work.right - w)));
    EXPECT_EQ(b.top, std::max<int>(work.top, std::min<int>(y, work.bottom - h)));
}

HMODULE AlertModule() {
    static HMODULE module = LoadLibraryW(L"pluginlib_alert_module.dll");
    return module;
}

void ShowFromModule(int16_t id) {
    typedef int(PI_CALL * ShowProc)(int16_t);
    ShowProc proc = (ShowProc)(void *)GetProcAddress(AlertModule(), "ShowModuleAlert");
    ASSERT_NE(proc, nullptr);
    proc(id);
}

TEST(ShowAlert, ShowsTheCallersStringOwnedByTheActiveWindow) {
    ASSERT_NE(AlertModule(), nullptr);
    HWND window = MakeWindow(50, 50, L"提示测试");
    ASSERT_NE(window, nullptr);
    SetActiveWindow(window);
    ASSERT_EQ(GetActiveWindow(), window);

    BoxSeen fromModule = RunAlert([] { ShowFromModule(7001); });
    EXPECT_TRUE(fromModule.found);
    EXPECT_EQ(fromModule.text, L"模块里的提示。") << "the module's string, not the program's";
    EXPECT_EQ(fromModule.owner, window);
    EXPECT_EQ(fromModule.title, L"提示测试");
    ExpectCentredOn(fromModule, window);  // at the work area's left edge

    // Closing the first box may leave no window active; make ours active
    // again, so that the second box has the same owner to find.
    SetActiveWindow(window);
    ASSERT_EQ(GetActiveWindow(), window);
    BoxSeen fromProgram = RunAlert([] { ShowAlert(7001); });
    EXPECT_TRUE(fromProgram.found);
    EXPECT_EQ(fromProgram.text, L"程序里的提示。");
    EXPECT_EQ(fromProgram.owner, window);
    DestroyWindow(window);
}

// The box comes up centred on the window it is about, not in the middle of
// the screen, here a window near the screen's top right corner.  (Near the
// screen's edge it stays whole within the work area: the first test's owner
// lies at the bottom left.)
TEST(ShowAlert, TheBoxIsCentredOnItsOwner) {
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    HWND window = MakeWindow(400, 300, L"提示位置");
    ASSERT_NE(window, nullptr);
    SetWindowPos(window, nullptr, work.right - 420, work.top + 40, 400, 300, SWP_NOZORDER);
    SetActiveWindow(window);
    ASSERT_EQ(GetActiveWindow(), window);
    const BoxSeen seen = RunAlert([] { ShowAlert(7001); });
    ASSERT_TRUE(seen.found);
    ExpectCentredOn(seen, window);
    DestroyWindow(window);
}

TEST(ShowAlert, StringTheCallerLacksShowsNoBox) {
    ASSERT_NE(AlertModule(), nullptr);
    // 7002 exists only in the module, so the program has no such string.
    BoxSeen seen = RunAlert([] { ShowAlert(7002); }, 1000);
    EXPECT_FALSE(seen.found);
    seen = RunAlert([] { ShowFromModule(7003); }, 1000);
    EXPECT_FALSE(seen.found);
}

TEST(DoYield, DispatchesWhatIsPendingAndReturns) {
    HWND window = MakeWindow(10, 10);
    ASSERT_NE(window, nullptr);
    gAppMessages = 0;
    for (int i = 0; i < 3; ++i)
        PostMessageW(window, kCountMessage, 0, 0);
    DoYield(0);
    EXPECT_EQ(gAppMessages, 3);

    // A window that posts itself a message for every one it handles does
    // not keep DoYield from returning.
    gAppMessages = 0;
    PostMessageW(window, kRepostMessage, 0, 0);
    DoYield(0);
    EXPECT_GE(gAppMessages, 1);
    DestroyWindow(window);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
}

TEST(DoYield, LeavesAQuitMessageForTheCaller) {
    PostQuitMessage(7);
    DoYield(0);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
}

}  // namespace
