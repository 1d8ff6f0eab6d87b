// The monotonic clock, which every wait and timing of a run reads.
#pragma once

// Seconds.
double Now();
// Milliseconds, for the waits on a host.
long long NowMs();
