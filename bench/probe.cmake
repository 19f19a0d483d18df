# CPU share of a ping's reply waits towards a silent address (needs root: it makes a
# network namespace and probes from inside it).
add_executable(bench_ping_wait ${CMAKE_CURRENT_SOURCE_DIR}/bench_ping_wait.cpp)
target_link_libraries(bench_ping_wait PRIVATE tracer_engine benchmark::benchmark)
