# The boundary's sources, for every build that compiles them: the cross
# build's library, the native front end, and the native fuzz and sanitizer
# builds.
set(WAVER_BOUNDARY_DIR ${CMAKE_CURRENT_LIST_DIR})
set(WAVER_BOUNDARY_SOURCES
  ${WAVER_BOUNDARY_DIR}/CurveItems.cpp
  ${WAVER_BOUNDARY_DIR}/Job.cpp
  ${WAVER_BOUNDARY_DIR}/Records.cpp
  ${WAVER_BOUNDARY_DIR}/SettingsFile.cpp
  ${WAVER_BOUNDARY_DIR}/TextRules.cpp)
