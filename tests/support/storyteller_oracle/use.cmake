# include() this from a folder that links quillmoor_storyteller_oracle.
if(NOT TARGET quillmoor_storyteller_oracle)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/storyteller_oracle
                   ${CMAKE_BINARY_DIR}/tests/support/storyteller_oracle)
endif()
