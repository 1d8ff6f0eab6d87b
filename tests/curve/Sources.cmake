# The test sources, shared with the native sanitizer build.
set(TEST_SOURCES CurveParamsTest.cpp OverflowTest.cpp RowOffsetsTest.cpp SplineTest.cpp ValidationTest.cpp)
