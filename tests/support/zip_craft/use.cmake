# include() this from a folder that links quillmoor_zip_craft outside the unit-test tree.
if(NOT TARGET quillmoor_zip_craft)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/support/zip_craft ${CMAKE_BINARY_DIR}/tests/support/zip_craft)
endif()
