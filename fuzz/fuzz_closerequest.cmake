# The close helper's request reader, fed with arbitrary bytes.
kv_fuzz_target(fuzz_closerequest
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_closerequest.cpp
  ${PROJECT_SOURCE_DIR}/viewer/closehelper/closeprotocol.cpp)
target_include_directories(fuzz_closerequest PRIVATE ${PROJECT_SOURCE_DIR})
