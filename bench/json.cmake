# Portlume's JSON forms against its text forms over a recorded table of 200 000
# connections: peak RSS and time, no root needed.
add_executable(bench_portlume_json ${CMAKE_CURRENT_SOURCE_DIR}/bench_portlume_json.cpp)
add_dependencies(bench_portlume_json portlume kvmib)
