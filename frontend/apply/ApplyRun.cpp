/*
 * Reads the monotonic clock as seconds, so wall-clock changes don't distort spans.
 */
#include "apply/ApplyRun.h"

#include <time.h>

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}
