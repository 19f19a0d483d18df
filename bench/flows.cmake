# A Watch round's CPU time at 10 hops with eight flows against one flow.
add_executable(bench_flows ${CMAKE_CURRENT_SOURCE_DIR}/bench_flows.cpp)
target_link_libraries(bench_flows PRIVATE tracer_engine benchmark::benchmark)
