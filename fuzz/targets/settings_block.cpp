// The settings block the host keeps between runs, as raw bytes, through
// every phase of a run without the dialog: the first 408 bytes of the input
// are the block, the rest choose the area and the host's behaviour, and
// which allocation fails.
#include <string.h>

#include "../support/Ledger.h"
#include "../support/PhaseDriver.h"
#include "curve/CurveParams.h"
#include "host/PluginLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    ByteReader in{bytes, size};
    Handle settings = NewHandle((int32_t)sizeof(CurveParams));
    in.Bytes(*settings, sizeof(CurveParams));
    RunChoices run = ChooseRun(in);
    run.dialogAccepts = false;  // no dialog in these runs
    DriveOptions options;
    options.settings = settings;
    // Allocations of a run: PluginData, the pool, the two tables.
    const uint8_t fail = in.Byte();
    options.failNthAcquisition = fail < 200 ? 0 : 1 + fail % 5;

    DescriptorRecord record;
    InitDescriptorRecord(&record, 0);
    Descriptor recording;
    DescriptorContext context;
    context.recording = &recording;
    options.record = &record;
    options.descriptorContext = (uintptr_t)&context;
    options.recording = &recording;
    DrivePhases(run, options);
    return 0;
}
