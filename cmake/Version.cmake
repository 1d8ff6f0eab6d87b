# The version of Waver, the one place it is written: both builds (the
# cross-compiled module and host, and the native front end, whose
# `waver --version` prints it) take it as their CMake project version, and
# so will a package made from them.  It is the filter's own version, which
# its About box and version information show too (src/resources/Waver.rc,
# fixed text there; the resources' test checks that the two agree).
set(WAVER_VERSION 3.0.4)
