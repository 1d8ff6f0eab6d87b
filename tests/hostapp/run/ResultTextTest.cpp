// Every result code the filter module can report reaches the user as a text
// of its own, not the generic "failed with result code" fallback.
#include <gtest/gtest.h>

#include "host/Selectors.h"
#include "run/ResultText.h"
#include "waver/WaverFilter.h"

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

// The run driver knows no filter: what a parameter error means comes from
// the filter's traits, and the user reads the same text as before the
// driver was made generic.
TEST(ResultText, TheParameterErrorReadsAsTheFiltersTraitsSay) {
    const std::string number = " (" + std::to_string(kResultParamError) + ")";
    EXPECT_EQ(ResultText(kResultParamError, &WaverTraits()),
              "the filter refused its settings: the curve cannot be used" + number);
    const FilterTraits unknown = {};
    EXPECT_EQ(ResultText(kResultParamError, &unknown), "the filter refused its settings" + number);
    EXPECT_EQ(ResultText(kResultParamError), "the filter refused its settings" + number);
    // The other codes do not depend on the filter.
    EXPECT_EQ(ResultText(kResultNoMemory, &WaverTraits()), ResultText(kResultNoMemory));
}
