kv_test_folder(test_viewer_engine viewer/engine LIBS viewer_engine viewer_agent viewer_test_doubles TSAN)
# Its headless tests run the program; the ThreadSanitizer build builds only what
# its test programs need.
if(TARGET test_viewer_engine)
  add_dependencies(test_viewer_engine portlume)
endif()
