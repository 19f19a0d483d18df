# The tracer window under a flood of worker texts, against one event per text.
add_executable(bench_text_flood ${CMAKE_CURRENT_SOURCE_DIR}/bench_text_flood.cpp)
target_link_libraries(bench_text_flood PRIVATE tracer_ui benchmark::benchmark)
