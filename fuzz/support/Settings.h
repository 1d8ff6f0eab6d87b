// The filter's settings block as the targets build it themselves: the
// defaults the filter creates, and played-back items taken in the way the
// filter takes them (the last of each key wins; indices keep their low 16
// bits; at most 50 points, each value through X2Fix, each time truncated).
#pragma once

#include "curve/CurveParams.h"
#include "run/DescriptorStore.h"

void DefaultSettings(CurveParams *c);
void TakeInItems(const Descriptor &items, CurveParams *c);

// Checks ExplainRunSettings on the block (null: the defaults) and the items
// against the rules on the block the items leave, at several heights: the
// same verdict, a reason whenever it refuses, and the fault put down to the
// area exactly when it is too tall, else to the kept block when the items
// leave its curve in place (or there are none), and to the items when no
// block was kept.
void CheckRunSettingsVerdict(const CurveParams *kept, const Descriptor *items);
