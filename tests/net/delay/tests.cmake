# Timing over a delayed link in namespaces; it runs alone, so the suite's other tests
# do not load the machine whose figures it compares.
kv_test_folder(test_net_delay net/delay LIBS Qt6::Core SERIAL)
if(TARGET test_net_delay AND TARGET hoplark)
  add_dependencies(test_net_delay hoplark)
endif()
