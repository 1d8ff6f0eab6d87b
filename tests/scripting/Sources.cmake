# The test sources, shared with the native sanitizer build.
set(TEST_SOURCES FakeDescriptorHost.cpp ScriptingTest.cpp)
