# dorvik_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [WHOLE])
# One GoogleTest program; its cases are discovered when ctest runs. WHOLE runs the program
# as one ctest entry instead (for suites that share one expensive set-up).
function(dorvik_add_test name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # End-to-end tests start audio servers: one at a time, beside nothing else.
  set(_serial FALSE)
  if("e2e" IN_LIST T_LABELS)
    set(_serial TRUE)
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" RUN_SERIAL ${_serial})
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${_serial}
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  # The discovery scripts split a list-valued property into separate words (only the first
  # label would stay), so the labels are set by a script of our own that ctest reads after the
  # discovered tests, on the list of their names.
  if(T_LABELS)
    file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake"
      CONTENT "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==])\nendif()\n"
      @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  endif()
endfunction()
