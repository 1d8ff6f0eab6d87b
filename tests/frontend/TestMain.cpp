// The front end's tests start the image library once, as the program does.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "image/ImageIo.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The runs leave no host kept for the next (KeptHost.h): each test's
    // run starts its own, as a first command does.  KeptHostTest turns
    // keeping on for its own runs.
    setenv("WAVER_KEEP_HOST", "0", 1);
    std::string error;
    if (!StartImageLibrary(argv[0], &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
