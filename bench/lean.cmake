# The lean table: every figure of Portlume and Hoplark beside the tool or the form it
# is measured against, in one run (needs root; strace for the request counts).
add_executable(bench_lean ${CMAKE_CURRENT_SOURCE_DIR}/bench_lean.cpp ${CMAKE_CURRENT_SOURCE_DIR}/childrun.h
                          ${CMAKE_CURRENT_SOURCE_DIR}/netnsload.h)
target_include_directories(bench_lean PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(bench_lean portlume portlume_window kvmib hoplark hoplark-probe)
