# One scrape of portlume --watch --exporter against one `ss -tan` in the same
# namespace of 40 000 connections (needs root).
add_executable(bench_exporter ${CMAKE_CURRENT_SOURCE_DIR}/bench_exporter.cpp)
add_dependencies(bench_exporter portlume kvmib kelvory_metrics)
