# Project-wide build helpers: warning flags, sanitizers, module targets, embedded files, tests.
# Every folder is added by name from its parent's CMakeLists.txt and every target lists its sources
# and headers; only the numbered migrations are taken by file pattern (migrations/CMakeLists.txt).

set(QUILLMOOR_WARNINGS -Wall -Wextra -Wpedantic)
# Checks the locking and thread-role annotations of internal/platform/thread_annotations.h
# (an error with QUILLMOOR_WERROR, as the test command builds the clang tree). Third-party
# headers come from system include folders, so only our own code is held to it.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QUILLMOOR_WARNINGS -Wthread-safety)
endif()
if(QUILLMOOR_WERROR)
  list(APPEND QUILLMOOR_WARNINGS -Werror)
endif()

if(QUILLMOOR_SANITIZE AND QUILLMOOR_TSAN)
  message(FATAL_ERROR "QUILLMOOR_SANITIZE and QUILLMOOR_TSAN need trees of their own")
endif()
if(QUILLMOOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUILLMOOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Boost.Asio's fenced blocks use atomic_thread_fence, which GCC warns TSan cannot see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()

# quillmoor_library(NAME SOURCES a.cpp ... HEADERS a.h ... DEPS target ...)
# One static library per module: its sources (with any private headers), the public headers
# other targets may include, and the targets it depends on, each listed by hand. The repository
# root is the include root, so code includes "internal/modules/cleaner/cleaner.h" style paths.
function(quillmoor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_HEADERS)
    target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR} FILES ${ARG_HEADERS})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QUILLMOOR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillmoor_unit_test(NAME SOURCES a_test.cpp ... DEPS target ... [LABELS l ...])
# A GoogleTest binary registered with CTest as one test per binary (fast, parallel-friendly).
function(quillmoor_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QUILLMOOR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(QUILLMOOR_TSAN)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    set_tests_properties(${name} PROPERTIES LABELS unit)
  endif()
endfunction()

# quillmoor_embed(TARGET NAME NAMESPACE ns FILES f1 f2 ... [BASE dir])
# Builds the files into a library exposing
#   std::optional<std::string_view> ns::Find(std::string_view relative_name);
#   const std::vector<std::pair<std::string_view, std::string_view>>& ns::All();
# Names are relative to BASE (default: the calling folder). The bytes are exact.
function(quillmoor_embed)
  cmake_parse_arguments(ARG "" "TARGET;NAMESPACE;BASE;HEADER" "FILES;DEPENDS" ${ARGN})
  if(NOT ARG_BASE)
    set(ARG_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_HEADER)
    set(ARG_HEADER ${ARG_TARGET}.h)
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(out_cpp ${out_dir}/${ARG_TARGET}.cpp)
  set(out_h ${out_dir}/${ARG_HEADER})
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h} -DNAMESPACE=${ARG_NAMESPACE}
            -DBASE=${ARG_BASE} "-DFILES=${ARG_FILES}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${ARG_FILES} ${ARG_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding files into ${ARG_TARGET}"
    VERBATIM)
  # .incbin names the files, so the object must be rebuilt whenever one of them changes.
  set_source_files_properties(${out_cpp} PROPERTIES OBJECT_DEPENDS "${ARG_FILES}")
  add_library(${ARG_TARGET} STATIC ${out_cpp} ${out_h})
  target_include_directories(${ARG_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()

# quillmoor_fuzz_target(NAME SOURCES f_fuzz.cpp ... DEPS target ... [SECONDS n])
# A libFuzzer binary (clang build tree with QUILLMOOR_FUZZ=ON), run by CTest for a few seconds.
# Seeds, if any, live in tests/fuzz/corpus/<NAME>/ and are never written to.
if(QUILLMOOR_FUZZ AND NOT TARGET quillmoor_fuzz)
  add_custom_target(quillmoor_fuzz)
  # libstdc++ 12 hides std::expected from clang's pre-C++20 concepts macro; clang 16 handles it.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
function(quillmoor_fuzz_target name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 10)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(quillmoor_fuzz ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -print_final_stats=0 '${work}' $([ -d '${seeds}' ] && echo '${seeds}')"
                   $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endfunction()

# quillmoor_integration_test(NAME SCRIPT test_x.py [LABELS l ...] [TIMEOUT seconds])
# A Python unittest script (tests/integration/harness) run by /usr/bin/python3 in network and
# pid namespaces of its own (tests/integration/run_isolated), against the real server binary.
function(quillmoor_integration_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_SCRIPT)
    message(FATAL_ERROR "quillmoor_integration_test(${name}): SCRIPT is required")
  endif()
  if(NOT TARGET quillmoor_server)
    message(FATAL_ERROR "quillmoor_integration_test(${name}): the quillmoor_server target must exist")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(labels integration ${ARG_LABELS})
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/integration/run_isolated
                   /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUILLMOOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUILLMOOR_BUILD_DIR=${CMAKE_BINARY_DIR};QUILLMOOR_SERVER_BIN=$<TARGET_FILE:quillmoor_server>;PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/integration/harness;PYTHONDONTWRITEBYTECODE=1;QUILLMOOR_TEST_TIMEOUT=${ARG_TIMEOUT}")
endfunction()

# Fails the configure step when a folder with a CMakeLists.txt is not added by name: such a folder
# would otherwise build and test nothing, silently. A check only; nothing is added from it.
function(quillmoor_check_folders_added)
  set(added "")
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND added ${children})
    list(APPEND pending ${children})
  endwhile()
  set(roots cmd docs internal migrations proto)
  if(QUILLMOOR_TESTS)
    list(APPEND roots tests)
  endif()
  if(QUILLMOOR_BENCH)
    list(APPEND roots bench)
  endif()
  set(missing "")
  foreach(root IN LISTS roots)
    file(GLOB_RECURSE lists LIST_DIRECTORIES false ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
    foreach(list_file IN LISTS lists)
      get_filename_component(dir ${list_file} DIRECTORY)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
      # Each tree builds one side of tests/: the fuzz targets, or everything else.
      if(QUILLMOOR_FUZZ AND rel MATCHES "^tests/" AND NOT rel MATCHES "^tests/fuzz/")
        continue()
      endif()
      if(NOT QUILLMOOR_FUZZ AND rel MATCHES "^tests/fuzz/")
        continue()
      endif()
      if(NOT dir IN_LIST added)
        list(APPEND missing ${rel})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "Folders with a CMakeLists.txt that no parent adds by name: ${missing}")
  endif()
endfunction()
