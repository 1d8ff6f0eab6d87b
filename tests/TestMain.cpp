// The main function of every test program.
//
// The test framework keeps, on Windows, a thread that watches the test
// thread (it holds the per-thread trace of SCOPED_TRACE), made when the
// first such trace is taken.  Under Wine, a process that exits while that
// thread is still starting crashes in Wine's own exit path, after every test
// has passed: about 1 run in 40 of a short test program, ten at a time.  So
// the thread is made before the tests run, and the program does not end
// sooner than kSettleMs after that; a program whose tests take longer than
// that loses no time.  (With both, 300 such runs passed; with only the early
// start, 3 of 300 crashed.)
#include <windows.h>

#include <gtest/gtest.h>

namespace {

const ULONGLONG kSettleMs = 50;

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    const ULONGLONG start = GetTickCount64();
    { SCOPED_TRACE("makes the framework's watcher thread"); }
    const int result = RUN_ALL_TESTS();
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed < kSettleMs)
        Sleep((DWORD)(kSettleMs - elapsed));
    return result;
}
