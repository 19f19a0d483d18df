# Both programs as a user starts them from a terminal: their command lines, help,
# version and standard output.
kv_test_folder(test_programs programs LIBS common)
if(TARGET test_programs)
  add_dependencies(test_programs hoplark portlume)
endif()
