// Every result code the filter module can report reaches the user as a text
// of its own, not the generic "failed with result code" fallback.
#include <gtest/gtest.h>

#include "host/Selectors.h"
#include "run/ResultText.h"

TEST(ResultText, EveryCodeOfTheModuleHasItsOwnText) {
    const int16_t moduleCodes[] = {kResultStop, kResultParamError, kResultNoMemory,
                                   kResultBadSelector, kResultMissingService,
                                   kResultDialogUnavailable};
    for (int16_t code : moduleCodes) {
        const std::string text = ResultText(code);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.find("failed with result code"), std::string::npos);
        EXPECT_NE(text.find("(" + std::to_string(code) + ")"), std::string::npos);
    }
}

TEST(ResultText, AnUnknownCodeIsNamedByItsNumber) {
    EXPECT_EQ(ResultText(-12345), "the filter failed with result code -12345");
}
