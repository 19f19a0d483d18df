kv_test_folder(test_common common LIBS common common_window Qt6::Test TSAN)
