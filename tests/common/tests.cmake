# Not marked TSAN: this program drives widgets, and Qt's own uninstrumented threads
# (font loading, thread pool) make ThreadSanitizer report races inside Qt.
kv_test_folder(test_common common LIBS common common_window Qt6::Test)
