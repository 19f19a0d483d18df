kv_test_folder(test_viewer_history viewer/history LIBS viewer_history)
if(TARGET test_viewer_history)
  # The tests look into the files with SQLite itself; the listings run the program.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KV_TEST_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  target_link_libraries(test_viewer_history PRIVATE PkgConfig::KV_TEST_SQLITE3)
  add_dependencies(test_viewer_history portlume)
endif()
