kv_test_folder(test_tracer_ui tracer/ui LIBS tracer_app Qt6::Test)
# Its end-to-end tests start the program, which opens its window from its module.
if(TARGET test_tracer_ui)
  add_dependencies(test_tracer_ui hoplark)
endif()
