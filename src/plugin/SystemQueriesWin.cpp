// The system queries of the phases, installed when the module is loaded: the
// installation runs among the module's static initialisers, before the host
// can call the entry point.
#include <windows.h>

#include "plugin/SystemQueries.h"

static uint32_t QueryDialogBaseUnits(void) { return (uint32_t)GetDialogBaseUnits(); }

[[maybe_unused]] static const bool gSystemQueriesInstalled = (gDialogBaseUnitsQuery = QueryDialogBaseUnits, true);
