kv_test_folder(test_viewer_ui viewer/ui LIBS viewer_ui viewer_test_doubles Qt6::Test)
if(TARGET test_viewer_ui)
  add_dependencies(test_viewer_ui portlume) # the program test starts it
  add_dependencies(test_viewer_ui kv_fd_reporter) # the launch test starts it
endif()
