# A Watch of 100 targets of 10 hops: CPU per wall second at 1 s rounds, one scrape of
# their /metrics, and memory after an hour of rounds (simulated clocks) against a minute.
add_executable(bench_targets ${CMAKE_CURRENT_SOURCE_DIR}/bench_targets.cpp)
target_link_libraries(bench_targets PRIVATE tracer_engine benchmark::benchmark)
add_dependencies(bench_targets kelvory_metrics)
