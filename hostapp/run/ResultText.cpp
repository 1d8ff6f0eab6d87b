/*
 * Turns the code a run ended with into one readable sentence. Describe holds a fixed wording for
 * each code it knows. ResultText picks the wording, lets the filter's traits replace one of them,
 * and adds the number.
 */
#include "run/ResultText.h"

#include "run/DescriptorStore.h"
#include "run/HostErrors.h"

// Null marks a code without a wording, and ResultText tests for it. The texts are literals, so the
// pointers stay valid after the call.
static const char *Describe(int16_t code) {
    switch (code) {
    case 0: return "success";
    case kResultStop: return "the filter stopped before it was done (cancelled or aborted)";
    case kResultNoMemory: return "the filter ran out of memory";
    case kResultParamError: return "the filter refused its settings";
    case kResultBadSelector: return "the filter does not know the call the host made";
    case kResultMissingService: return "the host lacks a service the filter needs";
    case kResultDialogUnavailable: return "the filter's settings dialog is not available in this build";
    case kDescriptorNoItem: return "the filter read a setting where the script has none";
    case kDescriptorWrongType: return "a setting in the script has the wrong type for the filter";
    case kDescriptorListEnd: return "the filter read past the end of the script's point list";
    case kDescriptorListFull: return "the filter wrote more points than it announced";
    case kDescriptorListShort: return "the filter wrote fewer points than it announced";
    case kDescriptorBadToken: return "the filter used a descriptor the host did not open";
    case kHostBadRequest: return "the filter asked for pixels the image does not have";
    case kHostRunaway: return "the filter kept asking for pixels without finishing";
    case kHostBadInput: return "the image cannot be handed to the filter";
    case kHostNoAddressSpace: return "the pixels the filter asked for do not fit the host's address space";
    default: return nullptr;
    }
}

std::string ResultText(int16_t code, const FilterTraits *filter) {
    const char *text = Describe(code);
    // Without a filter, or without a text of its own, the generic wording from Describe stays.
    if (code == kResultParamError && filter && filter->refusedSettingsText)
        text = filter->refusedSettingsText;
    const std::string number = " (" + std::to_string(code) + ")";
    // This return must come before the join below, because a null text cannot be added to a
    // string. Code 0 gets past it and reads "success (0)".
    if (!text)
        return "the filter failed with result code " + std::to_string(code);
    return text + number;
}
