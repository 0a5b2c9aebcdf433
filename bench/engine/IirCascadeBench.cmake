# The output IIR cascades alone: one beam after another against the SIMD lane groups.
add_executable(bench_iir_cascades ${CMAKE_CURRENT_LIST_DIR}/IirCascadeBench.cpp)
target_link_libraries(bench_iir_cascades PRIVATE dorvik_engine_dsp benchmark::benchmark Threads::Threads)
