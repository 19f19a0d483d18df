# The Portlume window at scale (40 000 rows from the in-memory row source).
add_executable(bench_viewer_window ${CMAKE_CURRENT_SOURCE_DIR}/bench_viewer_window.cpp)
target_link_libraries(bench_viewer_window PRIVATE viewer_ui viewer_test_doubles benchmark::benchmark)
