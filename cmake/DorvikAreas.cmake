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

# dorvik_unity_build(<target>...): the targets' sources are compiled in groups of up to eight
# files, one compiler run a group. Most of a library file's compile time is spent on the JUCE
# headers, which a group reads once. Files whose file-local names collide with a neighbour's
# are marked SKIP_UNITY_BUILD_INCLUSION where they are listed.
function(dorvik_unity_build)
  foreach(_t ${ARGN})
    set_target_properties(${_t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endforeach()
endfunction()
