// The settings dialog's procedure (DialogProc.h): lays out the grid, answers
// painting and colour requests, turns mouse input on the grid into the
// editing operations, handles the buttons, and refreshes the preview after
// every completed change.  All edits work on the copy of the curve in
// gPluginData; OK stores it into CurveParams, Cancel leaves CurveParams as
// it was.
#include "dialog/DialogProc.h"

#include "curve/CurveParams.h"
#include "curve/Spline.h"
#include "dialog/DialogControls.h"
#include "dialog/DialogState.h"
#include "dialog/Drawing.h"
#include "dialog/Editing.h"
#include "dialog/Preview.h"
#include "host/PluginLib.h"
#include "plugin/ModuleGlobals.h"

namespace {

const int32_t kCenterFlags = 19;  // CenterWindow's flags for the settings dialog

void InitialiseDialog(HWND dialog) {
    PluginData *data = gPluginData;
    if (gCtl3dSubclassDlgEx)
        gCtl3dSubclassDlgEx(dialog, 0xffff);  // the 3-D look for every control
    gGridWindow = GetDlgItem(dialog, kGridControl);
    GetClientRect(gGridWindow, &gGridRect);
    GetWindowRect(gGridWindow, &gGridFrame);
    ScreenToClient(dialog, (POINT *)&gGridFrame.left);
    ScreenToClient(dialog, (POINT *)&gGridFrame.right);
    gDragging = 0;
    LoadEdgeMode(data);
    CheckRadioButton(dialog, kWrapButton, kRepeatButton, kWrapButton + data->edgeMode);
    CenterWindow(dialog, kCenterFlags);
    ComputeGridCurve(data);
    RenderProxy(data);  // shown by the first paint
}

void Paint(HWND dialog) {
    PAINTSTRUCT paint;
    BeginPaint(dialog, &paint);  // validates the update region; the dialog itself is not drawn
    EndPaint(dialog, &paint);
    DoYield(0);
    HDC dc = GetDC(gGridWindow);
    DrawGrid(dc);
    ComputeGridCurve(gPluginData);
    DrawCurve(dc, kDrawMode);
    ReleaseDC(gGridWindow, dc);
    ShowPreview(dialog);
}

void SetDefaults(HWND dialog) {
    PluginData *data = gPluginData;
    CheckRadioButton(dialog, kWrapButton, kRepeatButton, kWrapButton);
    HDC dc = GetDC(gGridWindow);
    DrawCurve(dc, kEraseMode);
    LoadDefaultCurve(data);  // wrap around, and the two-point curve
    ComputeGridCurve(data);
    DrawCurve(dc, kDrawMode);
    ReleaseDC(gGridWindow, dc);
    RefreshPreview(dialog);
}

// Command messages: the low 16 bits name the control; any notification
// counts as its click.  Returns whether the id is one of the dialog's.
bool Command(HWND dialog, WPARAM first) {
    PluginData *data = gPluginData;
    gLastCommand = (int16_t)LOWORD(first);
    switch (gLastCommand) {
    case kOkButton:
        StoreCurve(data);
        data->result = kResultOk;
        EndDialog(dialog, gLastCommand);
        return true;
    case kCancelButton:
        if (gCancelIsReset) {
            ResetFromSettings(dialog);
        } else {
            data->result = kResultStop;
            EndDialog(dialog, gLastCommand);
        }
        return true;
    case kWrapButton:
    case kRepeatButton:
        CheckRadioButton(dialog, kWrapButton, kRepeatButton, gLastCommand);
        data->edgeMode = (int16_t)(gLastCommand - kWrapButton);
        RefreshPreview(dialog);
        return true;
    case kDefaultsButton:
        SetDefaults(dialog);
        return true;
    default:
        return false;
    }
}

// Dialog client coordinates to the grid's.
void ToGrid(POINT *p) {
    p->x -= gGridFrame.left;
    p->y -= gGridFrame.top;
}

void ButtonDown(HWND dialog, LPARAM second) {
    POINT p;
    UnpackPosition(second, &p);
    // Left and top edges inside, right and bottom outside.
    if (p.x < gGridFrame.left || p.x >= gGridFrame.right || p.y < gGridFrame.top ||
        p.y >= gGridFrame.bottom)
        return;
    ToGrid(&p);
    gDragging = 1;
    gMousePoint.x = (int16_t)p.x;
    gMousePoint.y = (int16_t)p.y;
    gDragIndex = HitTest(gMousePoint.y);
    if (gDragIndex == -1 && gPluginData->pointCount >= kMaxPoints) {
        ShowAlert(kFullListAlert);  // nothing captured; the release still renders
        return;
    }
    HDC dc = GetDC(gGridWindow);
    if (gDragIndex == -1) {
        InsertPoint(dc);
        gDragIndex = HitTest(gMousePoint.y);
    }
    ReleaseDC(gGridWindow, dc);
    SetCapture(dialog);
}

void MouseMove(LPARAM second) {
    if (!gDragging)
        return;
    POINT p;
    UnpackPosition(second, &p);
    ToGrid(&p);
    if ((int16_t)p.x == gMousePoint.x && (int16_t)p.y == gMousePoint.y)
        return;
    gMousePoint.x = (int16_t)p.x;
    gMousePoint.y = (int16_t)p.y;
    if (gDragIndex < 0)
        return;
    HDC dc = GetDC(gGridWindow);
    ComputeDragLimits(gDragIndex);
    if (MovePoint(gDragIndex, dc))
        gDragging = 0;
    ReleaseDC(gGridWindow, dc);
}

void ButtonUp(HWND dialog) {
    ReleaseCapture();
    gDragging = 0;
    gDragIndex = -1;
    RefreshPreview(dialog);
}

}  // namespace

INT_PTR CALLBACK WaverDlgProc(HWND dialog, UINT message, WPARAM first, LPARAM second) {
    switch (message) {
    case WM_ACTIVATE:
        if (first != 0)
            gHookDialog = dialog;
        return 1;
    case WM_PAINT:
        Paint(dialog);
        return 0;
    case WM_ERASEBKGND:
        if (!gOsWin95)
            return 0;
        FillWindow(dialog, (HDC)first, GetSysColor(COLOR_BTNFACE));
        return 1;
    case WM_INITDIALOG:
        InitialiseDialog(dialog);
        return 1;  // the first control with a tab stop gets the focus
    case WM_COMMAND:
        return Command(dialog, first) ? 1 : 0;
    case WM_SYSCOMMAND:
        // Close always cancels, also while the Cancel button reads Reset.
        if ((first & 0xfff0) != SC_CLOSE)
            return 0;
        gPluginData->result = kResultStop;
        EndDialog(dialog, kCancelButton);
        return 1;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
        if (!gOsWin95)
            return 0;
        SetBkMode((HDC)first, TRANSPARENT);
        SetBkColor((HDC)first, GetSysColor(COLOR_BTNFACE));
        return (INT_PTR)gDialogBrush;
    case WM_MOUSEMOVE:
        MouseMove(second);
        return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // The dialog class asks for double clicks, so a press that follows a
        // release within the double-click time arrives as one; it is a press
        // like any other (a quick second drag of the same point).
        ButtonDown(dialog, second);
        return 1;
    case WM_LBUTTONUP:
        ButtonUp(dialog);
        return 1;
    default:
        return 0;
    }
}
