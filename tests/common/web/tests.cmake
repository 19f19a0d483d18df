kv_test_folder(test_common_web common/web LIBS common_web crypt TSAN)
