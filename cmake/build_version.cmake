# Writes OUT, the header that names the server's version (quillmoor_build_info): PROJECT_VERSION
# when the project has one, else what `git describe` says of SOURCE_DIR, else "unknown". Run at
# every build; OUT is rewritten only when the text changes, so nothing rebuilds for nothing.
if(PROJECT_VERSION)
  set(version "${PROJECT_VERSION}")
else()
  execute_process(COMMAND git describe --tags --always --dirty
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE described)
  if(NOT described EQUAL 0 OR version STREQUAL "")
    set(version "unknown")
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "_" version "${version}")
set(text "// Written by cmake/build_version.cmake at build time.\n#pragma once\n\ninline constexpr const char* kBuildVersion = \"${version}\";\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
