// Whole runs with the filter's settings dialog, driven from a second thread
// as a user would drive it: the host's thread sits in the dialog's modal
// loop while the driver finds the dialog, presses on the grid, clicks the
// buttons and ends it.  The settings the dialog stores and the image the run
// makes are then checked against a run without the dialog.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "host/HostTypes.h"
#include "run/FilterRun.h"
#include "run/Interrupt.h"
#include "TestSupport.h"
#include "waver/Script.h"
#include "waver/WaverFilter.h"

namespace {

enum { kGrid = 110, kWrap = 101, kRepeat = 102, kDefaults = 111, kPreview = 112 };

// The settings block's fields, as CurveParams lays them out.
struct Settings {
    int16_t edgeMode, pointCount, startIndex, endIndex;
    int32_t values[50], times[50];
};

Settings SettingsOf(const HostSession &session) {
    std::vector<uint8_t> block;
    Settings s = {};
    EXPECT_TRUE(GetSessionSettings(session, &block));
    if (block.size() >= sizeof s)
        memcpy(&s, block.data(), sizeof s);
    return s;
}

// The dialog of this process, once it is up, or null after `ms`.
HWND WaitForDialog(int ms) { return WaitForProcessDialog(GetCurrentProcessId(), ms); }

// The grid control's place in the dialog's client area and its size.
struct Grid {
    POINT origin;
    int32_t width, height;
};

Grid GridOf(HWND dialog) {
    HWND grid = GetDlgItem(dialog, kGrid);
    RECT r;
    GetWindowRect(grid, &r);
    POINT origin = {r.left, r.top};
    ScreenToClient(dialog, &origin);
    RECT client;
    GetClientRect(grid, &client);
    return Grid{origin, client.right, client.bottom};
}

// Mouse messages at a position given in grid pixels, sent as the system
// would deliver them to the dialog (its client coordinates).
void Mouse(HWND dialog, UINT message, const Grid &g, int32_t x, int32_t y) {
    SendMessageW(dialog, message, message == WM_LBUTTONUP ? 0 : MK_LBUTTON,
                 MAKELPARAM(g.origin.x + x, g.origin.y + y));
}

COLORREF PixelAt(HWND window, int x, int y) {
    HDC dc = GetDC(window);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return c;
}

void Click(HWND dialog, int id) {
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(dialog, id));
}

// The grid's pixel for a time and for a value, by the editor's conversions.
int32_t RowFor(const Grid &g, int32_t time) { return (time * g.height + 127) / 128; }
int32_t ColumnFor(const Grid &g, int32_t units) { return ((units + 64) * g.width + 127) / 128; }

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(BeginSession(BuiltModulePath(), WaverTraits(), &session, &error)) << error;
        source = MakeImage(64, 150, 3, 7);
    }
    void TearDown() override { EndSession(&session); }

    // Runs the filter with its dialog from the points on the request's
    // images, while `drive` works the dialog on another thread.  If the
    // driver leaves the dialog open, it is closed so that the run cannot hang.
    bool RunWithDialogOn(RunRequest request, const char *points, const char *edge,
                         const std::function<void(HWND, const Grid &)> &drive, RunResult *result) {
        Script script;
        std::string error;
        EXPECT_TRUE(ScriptFromPoints(points, edge, FourCC("Wvr "), &script, &error)) << error;
        bool shown = false;
        // The pointer away from where the dialog comes up, and from the top
        // left corner, where windows without a window manager appear:
        // windows that other test programs open and close under it would
        // send the captured dialog real mouse moves in the middle of a drag
        // (one at the corner, left of the curve, deleted the dragged point).
        SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1);
        std::thread driver([&] {
            HWND dialog = WaitForDialog(20000);
            if (!dialog)
                return;
            shown = true;
            drive(dialog, GridOf(dialog));
            // A dialog the driver ended is hidden at once and destroyed when
            // its loop ends; one it left open is closed.
            for (int waited = 0; IsWindow(dialog) && IsWindowVisible(dialog); waited += 10) {
                if (waited == 5000) {
                    ADD_FAILURE() << "the driver left the dialog open";
                    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
                }
                Sleep(10);
            }
        });
        request.playback = &script.items;
        request.showDialog = true;
        const bool ok = RunFilter(&session, request, result);
        driver.join();
        EXPECT_TRUE(shown) << "the settings dialog did not come up";
        return ok;
    }

    // The same on the fixture's image; *output is the destination afterwards.
    bool RunWithDialog(const char *points, const char *edge,
                       const std::function<void(HWND, const Grid &)> &drive, Image *output,
                       RunResult *result) {
        TestMapping in(source, false), out(source, true);
        RunRequest request;
        request.source = &in.Mapped();
        request.dest = &out.Mapped();
        const bool ok = RunWithDialogOn(request, points, edge, drive, result);
        *output = out.Read();
        return ok;
    }

    Image RunWithout(const char *points, const char *edge, int32_t *bands = nullptr) {
        Script script;
        std::string error;
        EXPECT_TRUE(ScriptFromPoints(points, edge, FourCC("Wvr "), &script, &error)) << error;
        RunRequest request;
        request.playback = &script.items;
        Image output;
        RunResult result;
        EXPECT_TRUE(RunOnImages(&session, request, source, nullptr, &output, &result))
            << result.message;
        if (bands)
            *bands = result.bands;
        return output;
    }

    HostSession session;
    Image source;
};

// A press on an empty row inserts a point there; the radio button switches
// the edge mode; OK stores both and the run filters the whole image with
// them, exactly as a run without the dialog on the stored curve does, in as
// many bands: the previews' renderings of the proxy are not bands, also where
// the image is small enough to be its own proxy.
TEST_F(DialogTest, AcceptedEditsAreStoredAndFiltered) {
  for (const int32_t rows : {150, 60}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    source = MakeImage(64, rows, 3, 7);
    int32_t time = 0, units = 0;
    Image output;
    RunResult result;
    ASSERT_TRUE(RunWithDialog("0,1 0,128", "wrap", [&](HWND d, const Grid &g) {
        const int32_t x = ColumnFor(g, 20), y = RowFor(g, 64);
        time = y * 128 / g.height;
        units = x * 128 / g.width - 64;
        Mouse(d, WM_LBUTTONDOWN, g, x, y);
        Mouse(d, WM_LBUTTONUP, g, x, y);
        Click(d, kRepeat);
        EXPECT_EQ(SendDlgItemMessageW(d, kRepeat, BM_GETCHECK, 0, 0), BST_CHECKED);
        EXPECT_EQ(SendDlgItemMessageW(d, kWrap, BM_GETCHECK, 0, 0), BST_UNCHECKED);
        Click(d, IDOK);
    }, &output, &result)) << result.message;
    EXPECT_EQ(time, 64);
    EXPECT_EQ(units, 20);
    const Settings s = SettingsOf(session);
    EXPECT_EQ(s.edgeMode, 1);
    ASSERT_EQ(s.pointCount, 3);
    EXPECT_EQ(s.endIndex, 2);
    EXPECT_EQ(s.times[1], time);
    EXPECT_EQ(s.values[1], units << 16);
    EXPECT_EQ(s.times[0], 1);
    EXPECT_EQ(s.times[2], 128);
    int32_t bands = 0;
    const Image without = RunWithout("0,1 20,64 0,128", "repeat", &bands);
    EXPECT_EQ(output.pixels, without.pixels);
    EXPECT_NE(output.pixels, source.pixels);
    EXPECT_EQ(result.bands, bands);
    EXPECT_GE(bands, 1);
  }
}

// Dragging a point moves it; pulling an interior point out sideways deletes
// it; the end points only move sideways.
TEST_F(DialogTest, DraggingMovesAndDeletesPoints) {
    Image output;
    RunResult result;
    int32_t units = 0;
    ASSERT_TRUE(RunWithDialog("0,1 10,40 -10,90 0,128", "wrap", [&](HWND d, const Grid &g) {
        // A press beside the grid (on the preview) and moves without a press
        // change nothing.
        Mouse(d, WM_LBUTTONDOWN, g, g.width + 20, g.height / 2);
        Mouse(d, WM_MOUSEMOVE, g, g.width / 2, g.height / 3);
        Mouse(d, WM_LBUTTONUP, g, g.width + 20, g.height / 2);
        Mouse(d, WM_MOUSEMOVE, g, ColumnFor(g, 10), RowFor(g, 40));
        Mouse(d, WM_MOUSEMOVE, g, ColumnFor(g, 40), RowFor(g, 60));
        // Point 1 out to the left: deleted at once.
        Mouse(d, WM_LBUTTONDOWN, g, ColumnFor(g, 10), RowFor(g, 40));
        Mouse(d, WM_MOUSEMOVE, g, -5, RowFor(g, 40));
        Mouse(d, WM_LBUTTONUP, g, -5, RowFor(g, 40));
        // The last point dragged upward and sideways keeps its time.
        const int32_t x = ColumnFor(g, -30);
        units = x * 128 / g.width - 64;
        Mouse(d, WM_LBUTTONDOWN, g, ColumnFor(g, 0), g.height - 1);
        Mouse(d, WM_MOUSEMOVE, g, x, g.height / 2);
        Mouse(d, WM_LBUTTONUP, g, x, g.height / 2);
        Click(d, IDOK);
    }, &output, &result)) << result.message;
    const Settings s = SettingsOf(session);
    ASSERT_EQ(s.pointCount, 3);
    EXPECT_EQ(s.endIndex, 2);
    EXPECT_EQ(s.times[1], 90);
    EXPECT_EQ(s.values[1], -(10 << 16));
    EXPECT_EQ(s.times[2], 128);
    EXPECT_EQ(s.values[2], units << 16);
    EXPECT_EQ(s.edgeMode, 0);
}

// A press that follows a release within the double-click time reaches the
// dialog as a double click: it picks and drags the point as any press does.
TEST_F(DialogTest, ADoubleClickPressDragsThePoint) {
    Image output;
    RunResult result;
    int32_t units = 0;
    ASSERT_TRUE(RunWithDialog("0,1 24,32 -24,96 0,128", "wrap", [&](HWND d, const Grid &g) {
        const int32_t x = ColumnFor(g, 24), y = RowFor(g, 32), to = ColumnFor(g, 40);
        units = to * 128 / g.width - 64;
        Mouse(d, WM_LBUTTONDOWN, g, x, y);
        Mouse(d, WM_LBUTTONUP, g, x, y);
        Mouse(d, WM_LBUTTONDBLCLK, g, x, y);
        Mouse(d, WM_MOUSEMOVE, g, to, y);
        Mouse(d, WM_LBUTTONUP, g, to, y);
        Click(d, IDOK);
    }, &output, &result)) << result.message;
    const Settings s = SettingsOf(session);
    ASSERT_EQ(s.pointCount, 4);
    EXPECT_EQ(s.values[1], units << 16);
    EXPECT_NE(units, 24);
}

// Defaults puts back the two-point curve and wrap-around; OK stores them.
TEST_F(DialogTest, DefaultsThenOkStoresTheDefaultCurve) {
    Image output;
    RunResult result;
    ASSERT_TRUE(RunWithDialog("0,1 30,50 -20,100 0,128", "repeat", [&](HWND d, const Grid &g) {
        Click(d, kDefaults);
        EXPECT_EQ(SendDlgItemMessageW(d, kWrap, BM_GETCHECK, 0, 0), BST_CHECKED);
        // On screen: the default curve is the grid's middle column, and the
        // preview shows the proxy (the image's varied pixels, not a blank).
        RedrawWindow(d, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        const int32_t row = g.height / 4 + 3;  // clear of the dotted lines
        EXPECT_EQ(PixelAt(GetDlgItem(d, kGrid), 64 * g.width / 128, row),
                  GetSysColor(COLOR_WINDOWTEXT));
        EXPECT_EQ(PixelAt(GetDlgItem(d, kGrid), 64 * g.width / 128 + 3, row),
                  GetSysColor(COLOR_BTNFACE));
        HWND preview = GetDlgItem(d, kPreview);
        RECT area;
        GetClientRect(preview, &area);
        std::set<COLORREF> shown;
        for (int32_t y = 0; y < area.bottom; y += 3)
            for (int32_t x = 0; x < area.right; x += 3) shown.insert(PixelAt(preview, x, y));
        EXPECT_GT(shown.size(), 20u);
        Click(d, IDOK);
    }, &output, &result)) << result.message;
    const Settings s = SettingsOf(session);
    EXPECT_EQ(s.edgeMode, 0);
    ASSERT_EQ(s.pointCount, 2);
    EXPECT_EQ(s.times[0], 1);
    EXPECT_EQ(s.times[1], 128);
    EXPECT_EQ(s.values[0], 0);
    EXPECT_EQ(s.values[1], 0);
    EXPECT_EQ(output.pixels, source.pixels);  // the default curve shifts nothing
}

// Cancel and the window's close command end the run with result 1, a
// message and the settings the run started with.
TEST_F(DialogTest, CancelOrCloseLeavesNothingChanged) {
    for (int how = 0; how < 2; ++how) {
        Image output;
        RunResult result;
        const Image before = RunWithout("0,1 12,60 0,128", "repeat");
        const Settings kept = SettingsOf(session);
        EXPECT_FALSE(RunWithDialog("0,1 -8,30 0,128", "wrap", [&](HWND d, const Grid &g) {
            Click(d, kDefaults);
            Mouse(d, WM_LBUTTONDOWN, g, ColumnFor(g, 5), RowFor(g, 70));
            Mouse(d, WM_LBUTTONUP, g, ColumnFor(g, 5), RowFor(g, 70));
            if (how == 0)
                Click(d, IDCANCEL);
            else
                SendMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0);
        }, &output, &result));
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.message, "the settings dialog was cancelled");
        const Settings after = SettingsOf(session);
        EXPECT_EQ(0, memcmp(&after, &kept, sizeof after)) << "how " << how;
        EXPECT_EQ(before.pixels.size(), source.pixels.size());
    }
}

std::wstring CancelText(HWND dialog) {
    wchar_t text[64] = {};
    GetDlgItemTextW(dialog, IDCANCEL, text, 64);
    return text;
}

// Waits until the hook has given the Cancel button `text`: it looks at the
// Alt key whenever the dialog's loop takes a message for one of its
// controls, so one is posted to the OK button every few milliseconds.
bool WaitForCancelText(HWND dialog, const std::wstring &text) {
    for (int waited = 0; waited < 3000; waited += 10) {
        if (CancelText(dialog) == text)
            return true;
        PostMessageW(GetDlgItem(dialog, IDOK), WM_MOUSEMOVE, 0, MAKELPARAM(1, 1));
        Sleep(10);
    }
    return false;
}

// While Alt is held the Cancel button reads Reset, and clicking it brings
// back the curve and edge mode the dialog opened with and keeps it open;
// released, the button reads Cancel again.  OK then stores the opening
// settings unchanged.
TEST_F(DialogTest, AltTurnsCancelIntoReset) {
    const std::wstring cancel = L"\u53d6\u6d88", reset = L"\u590d\u4f4d";  // 取消, 复位
    Image output;
    RunResult result;
    ASSERT_TRUE(RunWithDialog("0,1 25,50 0,128", "repeat", [&](HWND d, const Grid &) {
        EXPECT_EQ(CancelText(d), cancel);
        Click(d, kDefaults);
        keybd_event(VK_MENU, 0, 0, 0);
        const bool relabelled = WaitForCancelText(d, reset);
        if (relabelled)
            Click(d, IDCANCEL);  // Reset: the dialog stays open
        keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
        EXPECT_TRUE(relabelled) << "the Cancel button never read Reset";
        EXPECT_TRUE(WaitForCancelText(d, cancel)) << "the Cancel button stayed Reset";
        EXPECT_TRUE(IsWindowVisible(d));
        EXPECT_EQ(SendDlgItemMessageW(d, kRepeat, BM_GETCHECK, 0, 0), BST_CHECKED);
        Click(d, IDOK);
    }, &output, &result)) << result.message;
    const Settings s = SettingsOf(session);
    EXPECT_EQ(s.edgeMode, 1);
    ASSERT_EQ(s.pointCount, 3);
    EXPECT_EQ(s.times[1], 50);
    EXPECT_EQ(s.values[1], 25 << 16);
}

// A visible dialog box of this process other than the settings dialog.
HWND WaitForOtherBox(HWND settings, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        HWND w = nullptr;
        while ((w = FindWindowExW(nullptr, w, L"#32770", nullptr)) != nullptr) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (w != settings && pid == GetCurrentProcessId() && IsWindowVisible(w))
                return w;
        }
        Sleep(10);
    }
    return nullptr;
}

// With 50 points a press on an empty row shows the alert, centred on the
// dialog, and inserts nothing; a press on an existing point still drags it.
TEST_F(DialogTest, FullListRefusesAnotherPoint) {
    std::string points;
    for (int t = 1; t <= 97; t += 2)
        points += "0," + std::to_string(t) + " ";
    points += "0,128";  // 50 points; times 102 to 123 are free
    Image output;
    RunResult result;
    bool alerted = false;
    ASSERT_TRUE(RunWithDialog(points.c_str(), "wrap", [&](HWND d, const Grid &g) {
        const int32_t y = RowFor(g, 112);
        PostMessageW(d, WM_LBUTTONDOWN, MK_LBUTTON,
                     MAKELPARAM(g.origin.x + ColumnFor(g, 10), g.origin.y + y));
        HWND alert = WaitForOtherBox(d, 5000);
        alerted = alert != nullptr;
        if (alert) {
            // Over the dialog, not in the middle of the screen.
            RECT box, dialog;
            GetWindowRect(alert, &box);
            GetWindowRect(d, &dialog);
            EXPECT_LE(abs((box.left + box.right) - (dialog.left + dialog.right)), 2);
            EXPECT_LE(abs((box.top + box.bottom) - (dialog.top + dialog.bottom)), 2);
            PostMessageW(alert, WM_COMMAND, IDOK, 0);
            for (int waited = 0; IsWindow(alert) && waited < 5000; waited += 10)
                Sleep(10);
        }
        Mouse(d, WM_LBUTTONUP, g, ColumnFor(g, 10), y);
        // The last point can still be moved sideways.
        Mouse(d, WM_LBUTTONDOWN, g, ColumnFor(g, 0), g.height - 1);
        Mouse(d, WM_MOUSEMOVE, g, ColumnFor(g, 30), g.height - 1);
        Mouse(d, WM_LBUTTONUP, g, ColumnFor(g, 30), g.height - 1);
        Click(d, IDOK);
    }, &output, &result)) << result.message;
    EXPECT_TRUE(alerted) << "no alert came up";
    const Settings s = SettingsOf(session);
    ASSERT_EQ(s.pointCount, 50);
    EXPECT_EQ(s.times[48], 97);
    EXPECT_EQ(s.times[49], 128);
    EXPECT_EQ(s.values[49], 30 << 16);
}

// Once the dialog is accepted the filter asks for its whole area of source
// in one request, which the host maps as one view.  Where that cannot fit
// the address space, the run says so before the dialog comes up, and names
// a size that fits: a run on that size gets its dialog.
TEST_F(DialogTest, AreaTooLargeToMapWholeIsRefusedBeforeTheDialog) {
    Script script;
    std::string error;
    ASSERT_TRUE(ScriptFromPoints("0,1 0,128", "wrap", FourCC("Wvr "), &script, &error)) << error;
    TestMapping in(32767, 32767, 4, false), out(32767, 32767, 4, true);  // 4 GB each
    RunRequest request;
    request.source = &in.Mapped();
    request.dest = &out.Mapped();
    request.playback = &script.items;
    request.showDialog = true;
    // A dialog that comes up all the same is cancelled, so the test ends.
    std::atomic<bool> over(false), shown(false);
    std::thread guard([&] {
        while (!over) {
            if (HWND dialog = WaitForDialog(50)) {
                shown = true;
                Click(dialog, IDCANCEL);
            }
        }
    });
    RunResult result;
    EXPECT_FALSE(RunFilter(&session, request, &result));
    over = true;
    guard.join();
    EXPECT_FALSE(shown) << "the dialog came up";
    EXPECT_EQ(result.code, kHostNoAddressSpace);
    const size_t example = result.message.find("for example ");
    int32_t width = 0, height = 0;
    ASSERT_NE(example, std::string::npos) << result.message;
    ASSERT_EQ(sscanf(result.message.c_str() + example, "for example %d x %d pixels with 4 channels",
                     &width, &height),
              2)
        << result.message;
    ASSERT_GT(width, 1000) << result.message;

    TestMapping fitsIn(width, height, 4, false), fitsOut(width, height, 4, true);
    request.source = &fitsIn.Mapped();
    request.dest = &fitsOut.Mapped();
    EXPECT_FALSE(RunWithDialogOn(request, "0,1 0,128", "wrap",
                                 [](HWND d, const Grid &) { Click(d, IDCANCEL); }, &result));
    EXPECT_EQ(result.message, "the settings dialog was cancelled");
}

// The user's stop request (Ctrl-C) from another thread while the dialog is
// open: the dialog closes as if cancelled, also with the full-list alert in
// front of it, and the run ends stopped, with nothing written and the
// settings it started with.  The request goes with that run: the next one
// filters as usual.
TEST_F(DialogTest, InterruptClosesTheDialogAndStopsTheRun) {
    std::string full;
    for (int t = 1; t <= 97; t += 2)
        full += "0," + std::to_string(t) + " ";
    full += "0,128";  // 50 points; times 102 to 123 are free
    struct Case {
        const char *name;
        std::string points;
        bool alert;  // interrupt while the full-list alert is up
    } cases[] = {{"dialog open", "0,1 -8,30 0,128", false}, {"alert up", full, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Image before = RunWithout("0,1 12,60 0,128", "repeat");
        const Settings kept = SettingsOf(session);
        Image output;
        RunResult result;
        bool alerted = false;
        EXPECT_FALSE(RunWithDialog(c.points.c_str(), "wrap", [&](HWND d, const Grid &g) {
            if (c.alert) {
                PostMessageW(d, WM_LBUTTONDOWN, MK_LBUTTON,
                             MAKELPARAM(g.origin.x + ColumnFor(g, 10), g.origin.y + RowFor(g, 112)));
                alerted = WaitForOtherBox(d, 5000) != nullptr;
            } else {
                Click(d, kDefaults);  // an edit that the stop discards
            }
            InterruptRun();
        }, &output, &result));
        EXPECT_EQ(alerted, c.alert);
        EXPECT_EQ(result.code, 1);
        EXPECT_EQ(result.message, "stopped at the user's request (Ctrl-C)");
        const Settings after = SettingsOf(session);
        EXPECT_EQ(0, memcmp(&after, &kept, sizeof after));
        EXPECT_EQ(RunWithout("0,1 12,60 0,128", "repeat").pixels, before.pixels);
    }
}

// A stop request that comes before the dialog is up (the filter is still
// preparing its run) closes the dialog as soon as it comes up.
TEST_F(DialogTest, InterruptBeforeTheDialogClosesItWhenItComesUp) {
    Script script;
    std::string error;
    ASSERT_TRUE(ScriptFromPoints("0,1 -8,30 0,128", "wrap", FourCC("Wvr "), &script, &error));
    TestMapping in(source, false), out(source, true);
    RunRequest request;
    request.source = &in.Mapped();
    request.dest = &out.Mapped();
    request.playback = &script.items;
    request.showDialog = true;
    // Should the dialog stay up, it is closed after a while so that the run
    // cannot hang; the result then tells.
    bool leftOpen = false;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread guard([&] {
        if (WaitForSingleObject(done, 10000) == WAIT_TIMEOUT) {
            leftOpen = true;
            if (HWND dialog = WaitForDialog(100))
                PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        }
    });
    InterruptRun();
    RunResult result;
    EXPECT_FALSE(RunFilter(&session, request, &result));
    SetEvent(done);
    guard.join();
    CloseHandle(done);
    EXPECT_FALSE(leftOpen) << "the dialog stayed open";
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.message, "stopped at the user's request (Ctrl-C)");
}

}  // namespace
