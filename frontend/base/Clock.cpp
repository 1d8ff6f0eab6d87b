/*
 * Both functions read CLOCK_MONOTONIC, so setting the system's date neither shortens nor lengthens
 * a wait.
 */
#include "base/Clock.h"

#include <time.h>

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

long long NowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
