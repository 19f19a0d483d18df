# The kernel table parsers (/proc text, netlink replies) and the agent's request
# handling, fed with arbitrary bytes.
kv_fuzz_target(fuzz_conntables
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_conntables.cpp
  ${PROJECT_SOURCE_DIR}/viewer/agent/kerneltables.cpp
  ${PROJECT_SOURCE_DIR}/viewer/agent/mibagent.cpp
  LIBS viewer_kernel)
target_include_directories(fuzz_conntables PRIVATE ${PROJECT_SOURCE_DIR})
