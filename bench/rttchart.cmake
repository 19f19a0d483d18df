# The round-trip chart painting 32 hops of 3600 samples, against drawing every sample.
add_executable(bench_rtt_chart ${CMAKE_CURRENT_SOURCE_DIR}/bench_rtt_chart.cpp)
target_link_libraries(bench_rtt_chart PRIVATE tracer_ui benchmark::benchmark)
