# Both programs as a user starts them from a terminal: their command lines, help,
# version and standard output, and the manual pages and completions made from their
# option tables.
kv_test_folder(test_programs programs LIBS common tracer_cli viewer_cli)
if(TARGET test_programs)
  add_dependencies(test_programs hoplark portlume hoplark_man portlume_man)
  target_compile_definitions(test_programs PRIVATE KV_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
