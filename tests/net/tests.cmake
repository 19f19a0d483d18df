# End-to-end runs over real sockets inside network namespaces made by the tests.
kv_test_folder(test_net net LIBS tracer_engine tracer_ui)
if(TARGET test_net AND TARGET hoplark)
  add_dependencies(test_net hoplark hoplark-probe)
endif()
