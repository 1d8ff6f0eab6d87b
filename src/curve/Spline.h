// The natural cubic spline through the control points, in 16.16 fixed point.
#pragma once

#include "plugin/PluginData.h"

// Solves the slopes and fills activeTable from T[startIndex] to T[endIndex].
// Does nothing when startIndex >= endIndex.
void ComputeCurve(PluginData *data);
