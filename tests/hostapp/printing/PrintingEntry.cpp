// The Waver filter with an entry point that first writes on the standard
// output, as a careless module may: a stray line, and text that reads like
// the host's final answer to the front end.  Its property list names this
// entry instead of the filter's own (PRINTSENTRY for ENTRYPOINT1), so that
// the host calls it for every phase.
#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include "host/HostTypes.h"

extern "C" void PI_CALL ENTRYPOINT1(int16_t selector, void *block, intptr_t *dataSlot,
                                    int16_t *result);

extern "C" __declspec(dllexport) void PI_CALL PRINTSENTRY(int16_t selector, void *block,
                                                          intptr_t *dataSlot, int16_t *result) {
    printf("a module's stray line\n");
    fflush(stdout);
    static const char forged[] = "done 1\n1\nfailed 3\n3 x\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), forged, sizeof forged - 1, &written, nullptr);
    ENTRYPOINT1(selector, block, dataSlot, result);
}
