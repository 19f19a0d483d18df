# The datagram parser and the reply waits of both runs, fed with arbitrary datagrams,
# and the TCP probe socket's rewriting of what it reads.
kv_fuzz_target(fuzz_datagram
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_datagram.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/datagram.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/icmpextensions.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/probesettings.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/probeengine.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/icmpsocket.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/helpersocket.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/probesocket.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/socketcalls.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/tcpsocket.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/udpsocket.cpp
  ${PROJECT_SOURCE_DIR}/tracer/helper/ipv6headers.cpp
  LIBS common)
target_compile_definitions(fuzz_datagram PRIVATE KV_HELPER_FROM_BIN="../libexec/kelvory/")
