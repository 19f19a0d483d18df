# A watch under a churn of short connections: names against --numeric, in a
# namespace made here (needs root).
add_executable(bench_name_churn ${CMAKE_CURRENT_SOURCE_DIR}/bench_name_churn.cpp)
target_include_directories(bench_name_churn PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(bench_name_churn portlume kvmib)
# The same churn: a watch with --history against one without, and the database's
# bytes per logged change.
add_executable(bench_history_churn ${CMAKE_CURRENT_SOURCE_DIR}/bench_history_churn.cpp)
target_include_directories(bench_history_churn PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(bench_history_churn portlume kvmib)
