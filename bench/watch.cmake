# A Watch's CPU per round at 32 hops on the real clock, and its memory after an hour
# of rounds on a simulated one.
add_executable(bench_watch ${CMAKE_CURRENT_SOURCE_DIR}/bench_watch.cpp)
target_link_libraries(bench_watch PRIVATE tracer_engine benchmark::benchmark)
