# The shared window library on offscreen windows. Not in the ThreadSanitizer build:
# the window system's own threads inside the (uninstrumented) Qt libraries only give
# false reports there, and this code runs on the window thread alone.
kv_test_folder(test_common_window common/window LIBS common_window Qt6::Test)
