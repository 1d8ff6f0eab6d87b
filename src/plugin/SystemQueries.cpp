#include "plugin/SystemQueries.h"

DialogBaseUnitsQuery gDialogBaseUnitsQuery = nullptr;  // set at module load or by a test

enum { kStandardBaseUnitHeight = 16 };  // pixels, the standard dialog font

int32_t DialogBaseUnitHeight(void) {
    if (!gDialogBaseUnitsQuery)
        return kStandardBaseUnitHeight;
    return (int32_t)((gDialogBaseUnitsQuery() >> 16) & 0xffff);
}
