# The probe helper's request reader and its answer filter, fed with arbitrary bytes.
kv_fuzz_target(fuzz_proberequest
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_proberequest.cpp
  ${PROJECT_SOURCE_DIR}/tracer/helper/probeprotocol.cpp
  ${PROJECT_SOURCE_DIR}/tracer/helper/ipv6headers.cpp)
target_include_directories(fuzz_proberequest PRIVATE ${PROJECT_SOURCE_DIR})
