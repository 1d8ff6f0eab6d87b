// Random sequences of presses (single and double clicks), moves and releases
// on the real settings dialog, on random curves that the filter accepts:
// after every message the curve must still pass the filter's own check, at
// the grid's height and at heights of either path.  The dialog is created
// hidden on the test's own thread and its procedure gets the mouse messages
// as the system would deliver them; the full-list alert returns at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "curve/CurveParams.h"
#include "dialog/DialogControls.h"
#include "dialog/DialogProc.h"
#include "dialog/DialogState.h"
#include "host/PluginLib.h"
#include "plugin/ModuleGlobals.h"

namespace {

// Heights the curve is checked at: a short area, the grid's own and the
// heights where the tall path pins its first rows, and a tall area.
const int32_t kHeights[] = {1, 90, 128, 200, 4000};

std::string Describe(const PluginData &d) {
    std::string s = "count " + std::to_string(d.pointCount) + " s " +
                    std::to_string(d.startIndex) + " e " + std::to_string(d.endIndex) + ":";
    for (int i = 0; i < d.pointCount && i < kMaxPoints; ++i)
        s += " (" + std::to_string(d.pointValue[i] >> 16) + "," + std::to_string(d.pointTime[i]) +
             ")";
    return s;
}

// A curve the filter accepts, of one of the kinds a user meets: the editor's
// own, played-back ones with points one to three rows apart, full lists of
// 50 points, ends away from the grid's top and bottom, and (from a script's
// start and end items) a spline over part of the list, the unused points
// holding stray times.
void RandomCurve(std::mt19937 &rng, CurveParams *c) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int kind = pick(0, 4);
    const int first = kind == 3 ? pick(0, 30) : pick(0, 1);
    const int last = kind == 3 ? pick(90, 128) : 128;
    const int count = kind == 2 ? 50 : pick(2, 50);
    const int gapMost = kind == 0 ? 12 : 3;
    // count times from first to last, strictly increasing, with gaps of 1 to
    // gapMost rows where they fit.
    std::vector<int> times{first};
    for (int i = 1; i < count - 1; ++i) {
        const int room = last - (count - 1 - i) - times.back();
        if (room < 1) break;
        times.push_back(times.back() + pick(1, std::min(gapMost, room)));
    }
    times.push_back(last);
    c->pointCount = (int16_t)times.size();
    c->startIndex = 0;
    c->endIndex = (int16_t)(c->pointCount - 1);
    for (int i = 0; i < c->pointCount; ++i) {
        c->pointTime[i] = times[i];
        c->pointValue[i] = pick(-64, 64) * 65536;
    }
    if (kind == 4 && c->pointCount >= 4) {
        c->startIndex = (int16_t)pick(0, 1);
        c->endIndex = (int16_t)(c->pointCount - 1 - pick(0, 1));
        for (int i = 0; i < c->pointCount; ++i)
            if (i < c->startIndex || i > c->endIndex) c->pointTime[i] = pick(-300, 300);
    }
    c->edgeMode = 0;
}

// Stands in for the user who answers the full-list alert: once the settings
// dialog exists, a dialog box this thread creates can only be the alert's
// message box, and its creation is refused, so that the alert returns at once
// (a message box that came up would take the system its own time to go).
HHOOK gAlertHook = nullptr;
bool gRefuseBoxes = false;
int gAlerts = 0;

LRESULT CALLBACK RefuseAlerts(int code, WPARAM first, LPARAM second) {
    if (code == HCBT_CREATEWND && gRefuseBoxes) {
        wchar_t name[16] = {};
        GetClassNameW((HWND)first, name, 16);
        if (lstrcmpW(name, L"#32770") == 0) {
            ++gAlerts;
            return 1;
        }
    }
    return CallNextHookEx(gAlertHook, code, first, second);
}

struct Sequence {
    HWND dialog;
    std::string log;  // the messages so far, for the failure report
    bool pressed = false;

    void Send(UINT message, int32_t x, int32_t y) {
        static const char *const kNames[] = {"move", "down", "up", "double"};
        log += std::string(" ") + kNames[message - WM_MOUSEMOVE] + "(" + std::to_string(x) + "," +
               std::to_string(y) + ")";
        const WPARAM keys = message == WM_LBUTTONUP ? 0 : MK_LBUTTON;
        SendMessageW(dialog, message, keys,
                     MAKELPARAM(gGridFrame.left + x, gGridFrame.top + y));
    }
};

// The next message of a random sequence, in grid coordinates.  Presses aim
// at the points' rows mostly, and moves wander past every edge of the grid.
void NextMessage(std::mt19937 &rng, Sequence *q) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const PluginData &d = *gPluginData;
    const int32_t W = gGridRect.right, H = gGridRect.bottom;
    const int32_t aimed = d.pointTime[pick(0, d.pointCount - 1)] * H / 128 + pick(-8, 8);
    if (!q->pressed) {
        if (pick(0, 5) == 0) {
            q->Send(WM_MOUSEMOVE, pick(-20, W + 20), pick(-20, H + 20));
            return;
        }
        const int32_t y = pick(0, 2) ? aimed : pick(0, H - 1);
        q->Send(pick(0, 2) ? WM_LBUTTONDOWN : WM_LBUTTONDBLCLK, pick(0, W - 1), y);
        q->pressed = true;
        return;
    }
    if (pick(0, 6) == 0) {
        q->Send(WM_LBUTTONUP, pick(-20, W + 20), pick(-20, H + 20));
        q->pressed = false;
        return;
    }
    const int32_t x = pick(0, 9) ? pick(0, W - 1) : pick(-40, W + 40);
    const int32_t y = pick(0, 4) ? aimed + pick(-30, 30) : pick(-60, H + 60);
    q->Send(WM_MOUSEMOVE, x, y);
}

TEST(EditingSequences, NoEditLeavesACurveTheFilterRefuses) {
    gInstance = GetModuleHandleW(nullptr);  // the test program carries the template
    gAlertHook = SetWindowsHookExW(WH_CBT, RefuseAlerts, nullptr, GetCurrentThreadId());
    ASSERT_NE(gAlertHook, nullptr);
    Handle settings = NewHandle((int32_t)sizeof(CurveParams));
    ASSERT_NE(settings, nullptr);
    std::mt19937 rng(52541);
    int failures = 0;
    for (int n = 0; n < 100 && failures == 0; ++n) {
        CurveParams *params = (CurveParams *)*settings;
        RandomCurve(rng, params);
        HostParamBlock host = {};
        host.paramsHandle = settings;
        PluginData data = {};
        data.host = &host;  // no proxy: height 0, the preview renders nothing
        gPluginData = &data;
        data.activeTable = data.curveTable;
        LoadCurve(&data);
        const std::string start = Describe(data);
        ASSERT_TRUE(CurveIsComputable(&data, kGridRows)) << start;
        Sequence q{CreateDialogParamW(gInstance, MAKEINTRESOURCEW(kSettingsDialog), nullptr,
                                      WaverDlgProc, 0)};
        ASSERT_NE(q.dialog, nullptr);
        gRefuseBoxes = true;
        for (int step = 0; step < 40 && failures == 0; ++step) {
            NextMessage(rng, &q);
            for (int32_t h : kHeights)
                if (!CurveIsComputable(&data, h)) {
                    ADD_FAILURE() << "refused at height " << h << " after" << q.log
                                  << "\nstarting from " << start << "\nnow " << Describe(data);
                    ++failures;
                    break;
                }
        }
        q.Send(WM_LBUTTONUP, 0, 0);
        gRefuseBoxes = false;
        DestroyWindow(q.dialog);
        gPluginData = nullptr;
    }
    DisposeHandle(settings);
    UnhookWindowsHookEx(gAlertHook);
    gAlertHook = nullptr;
    gInstance = nullptr;
    if (failures == 0)
        EXPECT_GT(gAlerts, 0) << "no sequence pressed on an empty row of a full list";
}

}  // namespace
