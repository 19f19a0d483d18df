# Both programs as a user starts them from a terminal: their command lines, help,
# version and standard output, and the manual pages and completions made from their
# option tables.
kv_test_folder(test_programs programs LIBS common tracer_cli viewer_cli)
if(TARGET test_programs)
  add_dependencies(test_programs hoplark portlume hoplark_man portlume_man)
  target_compile_definitions(test_programs PRIVATE KV_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
# What Qt's application object takes out of a command line, to hold the tables'
# list of Qt's window options against.
add_executable(kv_qt_window_args programs/helpers/qtwindowargs.cpp)
target_link_libraries(kv_qt_window_args PRIVATE Qt6::Widgets)
if(TARGET test_programs)
  add_dependencies(test_programs kv_qt_window_args)
endif()
