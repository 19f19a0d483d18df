kv_test_folder(test_common common LIBS common TSAN)

# Resolves addresses through the real lookup service; the resolver tests run it inside
# a network namespace with its own hosts file.
add_executable(kv_lookup_helper common/helpers/lookuphelper.cpp)
target_link_libraries(kv_lookup_helper PRIVATE common)
# Reports the descriptors a started program inherits (the process-start tests, and
# Portlume's tool launching).
add_executable(kv_fd_reporter common/helpers/fdreporter.cpp)
# Starts a program in a network namespace, as whichever user runs it.
add_executable(kv_start_in common/helpers/startin.cpp)
target_link_libraries(kv_start_in PRIVATE common)
if(TARGET test_common)
  add_dependencies(test_common kv_lookup_helper kv_fd_reporter kv_start_in)
endif()
