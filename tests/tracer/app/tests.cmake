kv_test_folder(test_tracer_app tracer/app LIBS tracer_app)
