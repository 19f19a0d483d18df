# The remote reader's check of SNMP answers, fed with PDUs net-snmp decodes from
# arbitrary bytes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_NETSNMP REQUIRED IMPORTED_TARGET netsnmp)
kv_fuzz_target(fuzz_snmpanswer
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_snmpanswer.cpp
  ${PROJECT_SOURCE_DIR}/viewer/remote/snmpsource.cpp
  ${PROJECT_SOURCE_DIR}/viewer/remote/snmptarget.cpp
  LIBS viewer_engine PkgConfig::FUZZ_NETSNMP)
target_include_directories(fuzz_snmpanswer PRIVATE ${PROJECT_SOURCE_DIR})
