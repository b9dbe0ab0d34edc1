# Every program carries its four-part version: on Windows as its VERSIONINFO
# resource, elsewhere as a marked constant that ReadFileVersion finds in the
# program file. tarvex_stamp_version(target
# [VERSION a.b.c.d]) compiles that constant into the target; without VERSION
# the project's version is used. Test stand-ins pass versions of their own.
function(tarvex_stamp_version target)
  cmake_parse_arguments(ARG "" "VERSION" "" ${ARGN})
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  if(WIN32)
    string(REPLACE "." "," numbers ${ARG_VERSION})
    set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    file(GENERATE OUTPUT ${rc_file} CONTENT
"// Generated: the version resource of ${target}.
#include <winver.h>
VS_VERSION_INFO VERSIONINFO
FILEVERSION ${numbers}
PRODUCTVERSION ${numbers}
FILEFLAGSMASK 0x3fL
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904b0\"
    BEGIN
      VALUE \"CompanyName\", \"Halvorn\"
      VALUE \"FileDescription\", \"TARVEX ${target}\"
      VALUE \"FileVersion\", \"${ARG_VERSION}\"
      VALUE \"InternalName\", \"${target}\"
      VALUE \"OriginalFilename\", \"${target}.exe\"
      VALUE \"ProductName\", \"TARVEX\"
      VALUE \"ProductVersion\", \"${ARG_VERSION}\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
    target_sources(${target} PRIVATE ${rc_file})
    return()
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
