# The packaging metadata and the Debian package built from this build folder (not
# in the ThreadSanitizer build, which builds only its test programs).
if(NOT KELVORY_TSAN)
  add_test(NAME packaging COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check_package.sh
                                  ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
