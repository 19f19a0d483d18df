# Whole programs started, stopped by signals and left without their display.
# The helpers run a program's own start-up with a test's hooks at fixed points.
if(NOT KELVORY_TSAN)
  add_executable(kv_hoplark_child app/helpers/appchild.cpp)
  target_compile_definitions(kv_hoplark_child PRIVATE KV_CHILD_HOPLARK)
  target_link_libraries(kv_hoplark_child PRIVATE tracer_app)
  add_executable(kv_portlume_child app/helpers/appchild.cpp)
  target_link_libraries(kv_portlume_child PRIVATE viewer_ui)
endif()
kv_test_folder(test_app app LIBS common)
if(TARGET test_app)
  add_dependencies(test_app kv_hoplark_child kv_portlume_child)
endif()
