// A module of the tests' own with a string table: its export calls the
// library's alert, which must find this module's strings and not those of
// the program that loaded it.
#include "host/PluginLib.h"

// Counts the alerts shown; also keeps the call to ShowAlert from becoming a
// tail jump, which would hand ShowAlert the return address of our caller.
static volatile int gShown;

extern "C" __declspec(dllexport) int PI_CALL ShowModuleAlert(int16_t id) {
    ShowAlert(id);
    return ++gShown;
}
