kv_test_folder(test_tracer_engine tracer/engine LIBS tracer_engine TSAN)
