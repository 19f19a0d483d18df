# The build's own rules (not in the ThreadSanitizer build): the build type a plain
# configure gets, and the include check on small trees with planted includes.
if(NOT KELVORY_TSAN)
  add_test(NAME buildtype COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_buildtype.sh
                                  ${PROJECT_SOURCE_DIR} ${CMAKE_GENERATOR})
  set_tests_properties(buildtype PROPERTIES TIMEOUT 300)
  get_target_property(kv_core_dirs Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
  foreach(d ${kv_core_dirs})
    if(d MATCHES "^(.*)/QtCore/?$")
      set(kv_qt_include_dir ${CMAKE_MATCH_1})
    endif()
  endforeach()
  add_test(NAME includecheck COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_includes.sh
                                     ${PROJECT_SOURCE_DIR} ${kv_qt_include_dir})
  set_tests_properties(includecheck PROPERTIES TIMEOUT 120)
endif()
