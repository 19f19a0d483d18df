kv_test_folder(test_viewer_closehelper viewer/closehelper LIBS close_helper_core viewer_engine)
# The namespace tests run the program and copies of the helper.
if(TARGET test_viewer_closehelper)
  add_dependencies(test_viewer_closehelper portlume portlume-close)
endif()
