# The module's sources, for every build that compiles them: the cross build
# (src/CMakeLists.txt) and the native sanitizer and fuzz builds.
set(WAVER_SRC_DIR ${CMAKE_CURRENT_LIST_DIR})
# Platform-free: the curve, the engine and the scripting callbacks.
set(WAVER_MODEL_SOURCES
  ${WAVER_SRC_DIR}/curve/CurveParams.cpp
  ${WAVER_SRC_DIR}/curve/RowOffsets.cpp
  ${WAVER_SRC_DIR}/curve/Spline.cpp
  ${WAVER_SRC_DIR}/curve/Validation.cpp
  ${WAVER_SRC_DIR}/engine/Band.cpp
  ${WAVER_SRC_DIR}/scripting/ScriptingParams.cpp)
# The phases and the entry point, platform-free as well.
set(WAVER_PLUGIN_SOURCES
  ${WAVER_SRC_DIR}/plugin/Continue.cpp
  ${WAVER_SRC_DIR}/plugin/EntryPoint.cpp
  ${WAVER_SRC_DIR}/plugin/OsProbe.cpp
  ${WAVER_SRC_DIR}/plugin/Phases.cpp
  ${WAVER_SRC_DIR}/plugin/Prepare.cpp
  ${WAVER_SRC_DIR}/plugin/Start.cpp
  ${WAVER_SRC_DIR}/plugin/SystemQueries.cpp)
# What calls Windows: the module entry, the system queries and the dialog.
set(WAVER_WIN_SOURCES
  ${WAVER_SRC_DIR}/plugin/EntryWin.cpp
  ${WAVER_SRC_DIR}/plugin/SystemQueriesWin.cpp
  ${WAVER_SRC_DIR}/dialog/DialogProc.cpp
  ${WAVER_SRC_DIR}/dialog/DialogState.cpp
  ${WAVER_SRC_DIR}/dialog/Drawing.cpp
  ${WAVER_SRC_DIR}/dialog/Editing.cpp
  ${WAVER_SRC_DIR}/dialog/Preview.cpp
  ${WAVER_SRC_DIR}/dialog/Runner.cpp)
