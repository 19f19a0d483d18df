kv_test_folder(test_tracer_ui tracer/ui LIBS tracer_app Qt6::Test)
