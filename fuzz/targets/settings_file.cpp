// The settings file of the last run, as the host reads it: exactly the
// files of this format are taken, their block comes out unchanged and is
// written back to the same bytes; every other file is refused with a
// message.  A block that is taken gets from the run's check the verdict the
// curve rules give, on its own and under an edge-mode item that leaves its
// curve in place.
#include <string.h>

#include <string>
#include <vector>

#include "../support/FuzzSupport.h"
#include "../support/Settings.h"
#include "scripting/ScriptingParams.h"
#include "SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    const std::vector<uint8_t> file(bytes, bytes + size);
    std::vector<uint8_t> block = {1};
    std::string error;
    const SettingsLoad load = ParseSettingsFile(file, "settings.bin", &block, &error);
    const bool ours = size == 416 && memcmp(bytes, "WVRS", 4) == 0 && bytes[4] == 1 &&
                      bytes[5] == 0 && bytes[6] == (408 & 0xff) && bytes[7] == (408 >> 8);
    FUZZ_CHECK((load == kSettingsLoaded) == ours,
               ours ? "a settings file refused: " + error : "a file of " + std::to_string(size) +
                                                                " bytes taken for a settings file");
    if (!ours) {
        FUZZ_CHECK(load == kSettingsDamaged && block.empty(), "a refused file left a block");
        FUZZ_CHECK(!error.empty() && IsPrintableUtf8(error), "no message for a refused file");
        return 0;
    }
    FUZZ_CHECK(block.size() == 408 && memcmp(block.data(), bytes + 8, 408) == 0,
               "the block is not the file's");
    std::vector<uint8_t> written;
    FUZZ_CHECK(FormatSettingsFile(block, &written, &error) && written == file,
               "the block is written back to other bytes");

    CurveParams kept;
    memcpy(&kept, block.data(), sizeof kept);
    CheckRunSettingsVerdict(&kept, nullptr);
    Descriptor edgeOnly;
    edgeOnly.items.push_back(EnumeratedItem(kKeyEdgeMode, kTypeEdgeMode, kEdgeRepeat));
    CheckRunSettingsVerdict(&kept, &edgeOnly);
    return 0;
}
