// The About box's dialog procedure: the box has no buttons, so a click
// anywhere on it, Enter or Esc closes it.
#include <windows.h>

#include "host/PluginLib.h"

intptr_t PI_WINCALL AboutDlgProc(void *dialogHandle, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam) {
    (void)lParam;
    HWND dialog = (HWND)dialogHandle;
    switch (message) {
    case WM_INITDIALOG:
        CenterWindow(dialog, 0);
        return TRUE;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
        EndDialog(dialog, IDOK);
        return TRUE;
    case WM_COMMAND:
        // Enter arrives as IDOK and Esc as IDCANCEL even without buttons.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}
