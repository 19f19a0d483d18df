kv_test_folder(test_viewer_app viewer/app LIBS viewer_headless)
