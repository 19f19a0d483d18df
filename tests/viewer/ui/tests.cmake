kv_test_folder(test_viewer_ui viewer/ui LIBS viewer_ui Qt6::Test)
