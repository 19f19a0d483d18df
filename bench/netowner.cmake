# Portlume's --once with the AS and country databases / without, over a recorded
# table of 40 000 connections: time and peak RSS, no root needed.
add_executable(bench_portlume_netowner ${CMAKE_CURRENT_SOURCE_DIR}/bench_portlume_netowner.cpp)
add_dependencies(bench_portlume_netowner portlume kvmib)
