// The result codes the host itself ends a run with, beside the filter's own
// (host/Selectors.h) and the descriptor store's (DescriptorStore.h).
#pragma once

#include <stdint.h>

enum : int16_t {
    kHostBadRequest = -27101,     // the filter asked for pixels the image does not have
    kHostRunaway = -27102,        // the filter never left its requests empty
    kHostBadInput = -27104,       // the image or selection cannot be handed to a filter
    kHostNoAddressSpace = -27105,  // the views a request needs do not fit the address space
};
