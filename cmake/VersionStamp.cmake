# Every program carries its four-part version as a marked constant that
# ReadFileVersion finds in the program file. tarvex_stamp_version(target
# [VERSION a.b.c.d]) compiles that constant into the target; without VERSION
# the project's version is used. Test stand-ins pass versions of their own.
function(tarvex_stamp_version target)
  cmake_parse_arguments(ARG "" "VERSION" "" ${ARGN})
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  set(stamp_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_stamp.cpp)
  file(GENERATE OUTPUT ${stamp_file} CONTENT
"// Generated: the version stamp of ${target}.
extern \"C\" {
__attribute__((used)) const char tarvex_version_stamp[] = \"TARVEX_FILE_VERSION=${ARG_VERSION};\";
}
")
  target_sources(${target} PRIVATE ${stamp_file})
endfunction()
