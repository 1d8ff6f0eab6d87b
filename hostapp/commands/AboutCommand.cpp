// `about [FOLDER-OR-MODULE] [--close-after MS]`: loads the filter for real and
// asks it for its About box, owned by the host window.
#include <windows.h>

#include "commands/Commands.h"
#include "host/PluginLib.h"
#include "module/FilterModule.h"
#include "Records.h"
#include "run/ResultText.h"
#include "waver/WaverFilter.h"
#include "win32/HostWindow.h"
#include "win32/Paths.h"
#include "win32/Text.h"

namespace {

// Ends the modal About box after a delay, for unattended runs (tests and
// screenshots).  A thread timer fires inside the dialog's own message loop.
// The box is looked for among this thread's dialogs, visible or not: on a
// loaded machine the timer can fire before the box has been shown.  Until a
// box is found the timer keeps firing, so a box that comes up late is still
// closed; the command kills the timer once the box has returned.
BOOL CALLBACK FindDialog(HWND window, LPARAM param) {
    wchar_t name[16];
    if (GetClassNameW(window, name, 16) && lstrcmpW(name, L"#32770") == 0) {
        *(HWND *)param = window;
        return FALSE;
    }
    return TRUE;
}

void CALLBACK CloseAboutBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindDialog, (LPARAM)&box);
    if (!box)
        return;  // not up yet: try again on the next tick
    KillTimer(nullptr, timer);
    EndDialog(box, 0);
}

// A delay in milliseconds: a whole number from 0 to the longest a timer
// takes.  Anything else would leave the box without a timer, open for good.
bool ParseDelay(const std::string &text, long *ms) {
    int64_t value = 0;
    if (!ParseIntegers(text, &value, 1) || value < 0 || value > USER_TIMER_MAXIMUM)
        return false;
    *ms = (long)value;
    return true;
}

}  // namespace

int RunAboutCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    std::string where = DefaultPluginFolder();
    long closeAfter = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool delay = args[i] == "--close-after";
        if ((delay && (i + 1 >= args.size() || !ParseDelay(args[++i], &closeAfter))) ||
            (!delay && args[i].rfind("--", 0) == 0)) {
            err << "usage: waverhost about [FOLDER-OR-MODULE] [--close-after MS]\n"
                   "  MS: milliseconds, a whole number from 0 to "
                << USER_TIMER_MAXIMUM << "\n";
            return 2;
        }
        if (!delay)
            where = args[i];
    }
    std::string path, error;
    if (!FindFilterModule(where, &path, &error)) {
        err << "waver: " << error << "\n";
        return 1;
    }
    FilterModule module;
    if (!LoadFilterModule(path, &module, &error)) {
        err << "waver: " << ShownPath(path) << ": " << error << "\n";
        return 1;
    }
    WindowRecord window = {HostWindowHandle()};
    AboutRecord about = {&window};
    intptr_t dataSlot = 0;
    int16_t result = 0;
    UINT_PTR timer = 0;
    if (closeAfter >= 0)
        timer = SetTimer(nullptr, 0, (UINT)closeAfter, CloseAboutBox);
    module.entry(kSelAbout, &about, &dataSlot, &result);
    if (timer)
        KillTimer(nullptr, timer);  // a box that never came up leaves it set
    // The slot's block came from the utility library; this host owns it now.
    if (dataSlot)
        DisposePtr((void *)dataSlot);
    UnloadFilterModule(&module);
    if (result != 0) {
        err << "waver: the About box failed: " << ResultText(result, &WaverTraits()) << "\n";
        return 1;
    }
    out << "About box of " << GbkToUtf8(module.info.name) << " closed\n";
    return 0;
}
