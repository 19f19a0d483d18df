# The test script's own helpers (not in the ThreadSanitizer build).
if(NOT KELVORY_TSAN)
  add_test(NAME skipreasons COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_skipreasons.sh
                                    ${PROJECT_SOURCE_DIR})
  set_tests_properties(skipreasons PROPERTIES TIMEOUT 120)
endif()

# The sources follow .clang-format.
if(NOT KELVORY_TSAN)
  add_test(NAME format COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_format.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(format PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
