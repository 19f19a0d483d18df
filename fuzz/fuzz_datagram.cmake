# The datagram parser and the reply waits of both runs, fed with arbitrary datagrams.
kv_fuzz_target(fuzz_datagram
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_datagram.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/datagram.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/probesettings.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/probeengine.cpp
  ${PROJECT_SOURCE_DIR}/tracer/engine/icmpsocket.cpp
  LIBS common)
