# Where an installed Waver's parts go, relative to the install prefix, and
# the rules that put them there (`cmake --install build --prefix DIR` from
# the top-level build, or scripts/package for a Debian package).  The
# programs find each other from these folders at run time
# (files/Places.cpp), so the tree works under any prefix.
set(WAVER_INSTALL_LIBDIR lib/waver)
set(WAVER_PROGRAM_DIRS bin ${WAVER_INSTALL_LIBDIR})
# Each GIMP's system plug-in folder, one folder per plug-in.
foreach(gimp 2 3)
  pkg_get_variable(GIMP${gimp}_LIBDIR gimp-${gimp}.0 gimplibdir)
  pkg_get_variable(GIMP${gimp}_PREFIX gimp-${gimp}.0 prefix)
  if(GIMP${gimp}_LIBDIR)
    file(RELATIVE_PATH rel "${GIMP${gimp}_PREFIX}" "${GIMP${gimp}_LIBDIR}")
    set(WAVER_GIMP${gimp}_PLUGIN_DIR ${rel}/plug-ins/waver)
    list(APPEND WAVER_PROGRAM_DIRS ${WAVER_GIMP${gimp}_PLUGIN_DIR})
  endif()
endforeach()
string(REPLACE ";" ":" WAVER_INSTALL_PROGRAM_DIRS "${WAVER_PROGRAM_DIRS}")
target_compile_definitions(waver_client PRIVATE
  WAVER_CROSS_BUILD="${WAVER_CROSS_BUILD}"
  WAVER_BUILD_KEEPER="$<TARGET_FILE:waver-keeper>"
  WAVER_INSTALL_LIBDIR="${WAVER_INSTALL_LIBDIR}"
  WAVER_INSTALL_PROGRAM_DIRS="${WAVER_INSTALL_PROGRAM_DIRS}")

# The man page and the bash completion, made by the command from its own
# option table.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/waver.1.gz
  COMMAND waver --man | gzip -9n > ${CMAKE_BINARY_DIR}/waver.1.gz
  DEPENDS waver VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/waver.bash-completion
  COMMAND waver --completion > ${CMAKE_BINARY_DIR}/waver.bash-completion
  DEPENDS waver VERBATIM)
add_custom_target(waver_pages ALL DEPENDS ${CMAKE_BINARY_DIR}/waver.1.gz
                  ${CMAKE_BINARY_DIR}/waver.bash-completion)

install(TARGETS waver DESTINATION bin)
install(TARGETS waver-keeper DESTINATION ${WAVER_INSTALL_LIBDIR})
install(FILES ${WAVER_CROSS_BUILD}/bin/waverhost.exe ${WAVER_CROSS_BUILD}/bin/PLUGIN.dll
        DESTINATION ${WAVER_INSTALL_LIBDIR})
install(FILES ${WAVER_CROSS_BUILD}/plugins/Waver4K.4kf DESTINATION ${WAVER_INSTALL_LIBDIR}/plugins)
if(TARGET waver-gimp AND WAVER_GIMP2_PLUGIN_DIR)
  install(PROGRAMS $<TARGET_FILE:waver-gimp> DESTINATION ${WAVER_GIMP2_PLUGIN_DIR} RENAME waver)
endif()
if(TARGET waver-gimp3 AND WAVER_GIMP3_PLUGIN_DIR)
  install(PROGRAMS $<TARGET_FILE:waver-gimp3> DESTINATION ${WAVER_GIMP3_PLUGIN_DIR} RENAME waver)
endif()
install(FILES ${CMAKE_BINARY_DIR}/waver.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/waver.bash-completion DESTINATION share/bash-completion/completions
        RENAME waver)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/../README.md
        ${CMAKE_CURRENT_SOURCE_DIR}/../packaging/copyright DESTINATION share/doc/waver)
