add_executable(bench_resolver ${CMAKE_CURRENT_SOURCE_DIR}/bench_resolver.cpp)
target_link_libraries(bench_resolver PRIVATE common benchmark::benchmark)
