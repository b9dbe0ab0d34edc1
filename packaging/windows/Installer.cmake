# The Windows package: the event-message file tarvexevents.dll, and the
# NSIS installer build-win/tarvex-<version>-setup.exe (target
# windows_installer), built on Linux with Debian's nsis.

# tarvexevents.dll: a resource-only library with the message table.
set(mc_dir ${PROJECT_BINARY_DIR}/tarvexevents)
add_custom_command(
  OUTPUT ${mc_dir}/tarvexevents.rc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${mc_dir}
  COMMAND ${TARVEX_MINGW_PREFIX}-windmc -r ${mc_dir} -h ${mc_dir} ${PROJECT_SOURCE_DIR}/packaging/windows/tarvexevents.mc
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/tarvexevents.mc
  COMMENT "Compiling the event message table")
add_library(tarvexevents MODULE ${mc_dir}/tarvexevents.rc ${PROJECT_SOURCE_DIR}/packaging/windows/tarvexevents.cpp)
set_target_properties(tarvexevents PROPERTIES PREFIX "" LINKER_LANGUAGE CXX LIBRARY_OUTPUT_DIRECTORY
                      ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} LINK_OPTIONS "-nostdlib;-Wl,--entry=0;-s")
set_property(TARGET tarvexevents PROPERTY LINK_LIBRARIES "")

find_program(TARVEX_MAKENSIS makensis)
if(TARVEX_MAKENSIS)
  set(installer ${PROJECT_BINARY_DIR}/tarvex-${PROJECT_VERSION}-setup.exe)
  set(stripped ${PROJECT_BINARY_DIR}/package-bin)
  add_custom_command(
    OUTPUT ${installer}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stripped}
    COMMAND ${CMAKE_STRIP} -o ${stripped}/tarvexcollectorservice.exe $<TARGET_FILE:tarvexcollectorservice>
    COMMAND ${CMAKE_STRIP} -o ${stripped}/tarvexctl.exe $<TARGET_FILE:tarvexctl>
    COMMAND ${CMAKE_STRIP} -o ${stripped}/tarvexsettings.exe $<TARGET_FILE:tarvexsettings>
    COMMAND ${CMAKE_STRIP} -o ${stripped}/tarvexagent.exe $<TARGET_FILE:tarvexagent>
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarvexevents> ${stripped}/
    COMMAND ${TARVEX_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DBIN=${stripped} -DOUTFILE=${installer}
            ${PROJECT_SOURCE_DIR}/packaging/windows/tarvex.nsi
    DEPENDS tarvexcollectorservice tarvexctl tarvexsettings tarvexagent tarvexevents ${PROJECT_SOURCE_DIR}/packaging/windows/tarvex.nsi
    COMMENT "Building the Windows installer")
  add_custom_target(windows_installer ALL DEPENDS ${installer})
endif()
