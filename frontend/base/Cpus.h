// How many CPUs the process may run on: the thread pools (the front end's
// stages, libvips's, the filter's in the Windows host) are sized from this,
// not from the machine's core count, so that a run confined by `taskset`
// or a container's CPU quota does not start threads that only wait.
#pragma once

#include <string>

// The CPUs of the calling thread's affinity, bounded by the CPU quota of
// its cgroup (cgroup v2 cpu.max, rounded up); at least 1.
unsigned UsableCpus();

// The CPUs a cgroup v2 "cpu.max" text allows ("QUOTA PERIOD", or "max
// PERIOD" for no limit), rounded up; 0 when it sets no limit or cannot be
// read.
unsigned CpusOfQuota(const std::string &cpuMax);
