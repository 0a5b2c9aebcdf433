# The engine's output under every instruction set the CPU has (the kernels capped by
# DORVIK_SIMD) has the same bits as under the widest, for a beamformer and for the raw array.
# cmake -DBENCH=<bench_engine_dsp> -P SameBitsEverySimd.cmake
foreach(profile "Surround 7.1:ours:1" "Raw array input:ours:1")
  set(_first "")
  foreach(simd avx512 avx2 baseline)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DORVIK_BENCH_HASH=1 DORVIK_BENCH_PULLS=3 DORVIK_SIMD=${simd}
              ${BENCH} "--profile=${profile}"
      RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
    string(REGEX MATCH "output hash ([0-9a-f]+)" _m "${_err}")
    if(NOT _rc EQUAL 0 OR NOT _m)
      message(FATAL_ERROR "${profile} with ${simd}: exit ${_rc}\n${_err}")
    endif()
    message(STATUS "${profile} ${simd}: ${CMAKE_MATCH_1}")
    if(_first STREQUAL "")
      set(_first "${CMAKE_MATCH_1}")
    elseif(NOT CMAKE_MATCH_1 STREQUAL _first)
      message(FATAL_ERROR "${profile}: ${simd} gives ${CMAKE_MATCH_1}, the widest set ${_first}")
    endif()
  endforeach()
endforeach()
