# dorvik_add_area_subdirectories([ALL]): adds every sub-folder with a CMakeLists.txt; without
# ALL the folders are limited to DORVIK_TEST_AREAS when that is set (tests/ and bench/).
macro(dorvik_add_area_subdirectories)
  file(GLOB _area_dirs LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(_d ${_area_dirs})
    get_filename_component(_n "${_d}" NAME)
    if(IS_DIRECTORY "${_d}" AND EXISTS "${_d}/CMakeLists.txt")
      if("${ARGV0}" STREQUAL "ALL" OR NOT DORVIK_TEST_AREAS OR _n IN_LIST DORVIK_TEST_AREAS)
        add_subdirectory("${_d}")
      endif()
    endif()
  endforeach()
endmacro()
