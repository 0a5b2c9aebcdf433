# Every test program that the sanitizer pass runs (not labelled nosan), with what it needs: the
# sanitizer builds of scripts/test.sh build this target alone.
add_custom_target(dorvik_sanitizer_tests)

# dorvik_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [WHOLE [ARGS ...]] [OWN_DISPLAY])
# One GoogleTest program; its cases are discovered when ctest runs. WHOLE runs the program
# as one ctest entry instead (for suites that share one expensive set-up), with ARGS.
# OWN_DISPLAY runs each entry with DISPLAY empty, so that the windowed test main
# (tests/support/XvfbMain.cpp) starts an X server of its own: for programs whose clicks and
# key presses must not meet other programs' windows on a shared server.
function(dorvik_add_test name)
  cmake_parse_arguments(T "WHOLE;OWN_DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A program of several files is compiled as one file (a unity build): each test file spends
  # most of its compile time on JUCE's and GoogleTest's headers, which are then read once. A
  # file whose helpers in an unnamed namespace share a name with another file's (they would not
  # compile together) is marked SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt. In one
  # file every fixture in an unnamed namespace is in a header as GCC sees it, hence
  # -Wno-subobject-linkage.
  list(LENGTH T_SOURCES _nsources)
  if(_nsources GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT "nosan" IN_LIST T_LABELS)
    add_dependencies(dorvik_sanitizer_tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # End-to-end tests start audio servers: one at a time, beside nothing else.
  set(_serial FALSE)
  if("e2e" IN_LIST T_LABELS)
    set(_serial TRUE)
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name} ${T_ARGS} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" RUN_SERIAL ${_serial})
    if(T_OWN_DISPLAY)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "DISPLAY=")
    endif()
    return()
  endif()
  # A sanitizer build does not build a nosan program, so it lists no cases of it (ctest would
  # otherwise add a failing <name>_NOT_BUILT entry, which no label excludes).
  if((DORVIK_SANITIZE OR DORVIK_TSAN) AND "nosan" IN_LIST T_LABELS)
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
  set(_props "")
  if(T_LABELS)
    string(APPEND _props " LABELS [==[${T_LABELS}]==]")
  endif()
  if(T_OWN_DISPLAY)
    string(APPEND _props " ENVIRONMENT DISPLAY=")
  endif()
  if(_props)
    file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake"
      CONTENT "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${_props})\nendif()\n"
      @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  endif()
endfunction()
