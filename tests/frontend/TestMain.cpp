// The front end's tests start the image library once, as the program does.
#include <gtest/gtest.h>

#include <string>

#include "image/ImageIo.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string error;
    if (!StartImageLibrary(argv[0], &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
