# The in-memory agent the benchmarks fill their tables with (built here when the
# tests are not).
if(NOT TARGET viewer_test_doubles)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/viewer ${CMAKE_BINARY_DIR}/bench/viewer_test_doubles)
endif()
# Connection-table engine: cycles over rows from memory, and over a real table of
# 40 000 sockets in a namespace (needs root) against a bare netlink dump and ss.
add_executable(bench_conn_engine ${CMAKE_CURRENT_SOURCE_DIR}/bench_conn_engine.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ratioreporter.h)
target_link_libraries(bench_conn_engine PRIVATE viewer_engine viewer_test_doubles benchmark::benchmark)
add_executable(bench_conn_kernel ${CMAKE_CURRENT_SOURCE_DIR}/bench_conn_kernel.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ratioreporter.h)
target_link_libraries(bench_conn_kernel PRIVATE viewer_engine benchmark::benchmark)
add_dependencies(bench_conn_kernel kvmib)
# The rate columns on / off at 40 000 sockets (needs root).
add_executable(bench_rates ${CMAKE_CURRENT_SOURCE_DIR}/bench_rates.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ratioreporter.h)
target_link_libraries(bench_rates PRIVATE viewer_engine benchmark::benchmark)
add_dependencies(bench_rates kvmib)
# Portlume at scale, the programs as a user runs them, in namespaces made here.
add_executable(bench_portlume_scale ${CMAKE_CURRENT_SOURCE_DIR}/bench_portlume_scale.cpp)
target_link_libraries(bench_portlume_scale PRIVATE viewer_agent)
add_dependencies(bench_portlume_scale portlume kvmib)
# Another host's table over SNMP: a walk from snmpd in a namespace against
# snmpbulkwalk of the same table (needs root, snmpd and snmp).
add_executable(bench_remote_walk ${CMAKE_CURRENT_SOURCE_DIR}/bench_remote_walk.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ratioreporter.h)
target_link_libraries(bench_remote_walk PRIVATE viewer_snmp benchmark::benchmark)
