# Traces with hops probed at once, the program as a user runs it, against traceroute
# on a line of namespaces made here (needs root and traceroute).
add_executable(bench_trace_parallel ${CMAKE_CURRENT_SOURCE_DIR}/bench_trace_parallel.cpp)
add_dependencies(bench_trace_parallel hoplark hoplark-probe)
