# Copies one web file into the staging folder and writes its gzip'ed copy beside it.
#   cmake -DIN=<source> -DOUT=<staged file> -P stage_file.cmake
# Browsers resolve only relative module names without an import map (which would be an inline
# script), so the one bare import among the npm modules, preact's hooks importing "preact", is
# pointed at the staged file; a module that still imports a bare name fails the build.
file(READ ${IN} text)
if(OUT MATCHES "\\.js$")
  string(REPLACE "from\"preact\"" "from\"./preact.js\"" text "${text}")
  string(REGEX MATCH "(from|import) *[\"'][^./\"'][^\"']*[\"']" bare "${text}")
  if(bare)
    message(FATAL_ERROR "${IN}: a bare module import is left (${bare}); browsers cannot load it")
  endif()
endif()
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
execute_process(COMMAND gzip -9 -n -k -f ${OUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${OUT} failed")
endif()
