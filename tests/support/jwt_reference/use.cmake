# include() this from a folder that links quillmoor_jwt_reference.
if(NOT TARGET quillmoor_jwt_reference)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/jwt_reference
                   ${CMAKE_BINARY_DIR}/tests/support/jwt_reference)
endif()
