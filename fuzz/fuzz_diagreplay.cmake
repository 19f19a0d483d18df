# The replay of a recorded sock_diag exchange (the file PORTLUME_DIAG_FILE names),
# fed with arbitrary bytes as the recording.
kv_fuzz_target(fuzz_diagreplay
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_diagreplay.cpp
  ${PROJECT_SOURCE_DIR}/viewer/agent/kerneltables.cpp
  LIBS viewer_kernel)
target_include_directories(fuzz_diagreplay PRIVATE ${PROJECT_SOURCE_DIR})
