# The socket dump and destroy-notification parser (diag messages with their
# attributes, the TCP figures among them), fed with arbitrary bytes.
kv_fuzz_target(fuzz_socketdiag
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_socketdiag.cpp
  ${PROJECT_SOURCE_DIR}/viewer/engine/socketdiag.cpp
  ${PROJECT_SOURCE_DIR}/viewer/engine/tcpfigures.cpp
  ${PROJECT_SOURCE_DIR}/viewer/agent/kerneltables.cpp
  LIBS viewer_kernel)
target_include_directories(fuzz_socketdiag PRIVATE ${PROJECT_SOURCE_DIR})
