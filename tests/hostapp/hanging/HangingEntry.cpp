// The Waver filter with an entry point that never returns from the start
// of the filtering for an area 77 pixels wide, as a module that hangs on
// one image does, and behaves as the filter otherwise: a batch test gives
// it one such image among others.  Its property list names this entry
// instead of the filter's own (HANGSENTRY1 for ENTRYPOINT1).
#include <windows.h>
#include <stdint.h>

#include "host/HostRecords.h"
#include "host/Selectors.h"

// The width of the area on which the module hangs.
const int32_t kHangingWidth = 77;

extern "C" void PI_CALL ENTRYPOINT1(int16_t selector, void *block, intptr_t *dataSlot,
                                    int16_t *result);

extern "C" __declspec(dllexport) void PI_CALL HANGSENTRY1(int16_t selector, void *block,
                                                          intptr_t *dataSlot, int16_t *result) {
    if (selector == kSelStart &&
        RectWidth(((const HostParamBlock *)block)->areaRect) == kHangingWidth) {
        for (;;)
            Sleep(INFINITE);
    }
    ENTRYPOINT1(selector, block, dataSlot, result);
}
