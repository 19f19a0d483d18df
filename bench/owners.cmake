# Process owners and ended sockets at scale: --once --processes against ss -tanp, the
# window's cycle with the Process column on and off, and churn under --watch (root).
add_executable(bench_portlume_owners ${CMAKE_CURRENT_SOURCE_DIR}/bench_portlume_owners.cpp)
target_link_libraries(bench_portlume_owners PRIVATE viewer_ui)
add_dependencies(bench_portlume_owners portlume kvmib)
