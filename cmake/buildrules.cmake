# The build's rules for the project's own code: hardening flags, warnings as errors
# on the project's own sources, and the layering of its libraries checked on their
# link lines and in their includes. Included by the top-level CMakeLists.txt; the checks run once every
# target exists.

option(KELVORY_WERROR "Treat compiler warnings in the project's own sources as errors" ON)
option(KELVORY_HARDENING "Stack protector, fortified C library calls, PIE and full RELRO" ON)

# kv_hardening_flags(): the usual hardening for every program and module. The
# fortified calls need optimisation, so a Debug build (the sanitizer and fuzz
# builds) goes without them.
macro(kv_hardening_flags)
  if(KELVORY_HARDENING)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    add_compile_options(-fstack-protector-strong)
    add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(LINKER:-z,relro LINKER:-z,now)
  endif()
endmacro()

# The targets that are built in this tree, below dir.
function(_kv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    _kv_targets_below(${d} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The source files of target t written in the tree (not generated into the build
# folder), as absolute paths, whose names match pattern.
function(_kv_own_sources t pattern out)
  get_target_property(sources ${t} SOURCES)
  get_target_property(source_dir ${t} SOURCE_DIR)
  set(own "")
  foreach(s ${sources})
    if(s MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${abs}" NORMALIZE in_build)
    if(NOT in_build AND abs MATCHES "${pattern}")
      list(APPEND own ${abs})
    endif()
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()

# kv_warnings_are_errors(): -Werror on every source file of the tree's own targets.
# Only the files the targets list are marked, so the code moc and rcc generate into
# the build folder is compiled without it, and the Qt and test framework headers
# come in as system headers, whose warnings the compiler does not show.
function(kv_warnings_are_errors)
  if(NOT KELVORY_WERROR)
    return()
  endif()
  _kv_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    _kv_own_sources(${t} "\\.(c|cc|cpp|cxx)$" own)
    foreach(s ${own})
      # A file two targets of one folder share is marked once.
      get_property(options SOURCE ${s} TARGET_DIRECTORY ${t} PROPERTY COMPILE_OPTIONS)
      if(NOT "-Werror" IN_LIST options)
        set_property(SOURCE ${s} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS -Werror)
      endif()
    endforeach()
  endforeach()
endfunction()

# Every library a target links, directly or through the libraries it links, as
# target names where they are targets (aliases resolved) and as given otherwise.
# For each, <out>_VIA_<library> names the library that brought it in.
function(kv_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(libs ${item} LINK_LIBRARIES)
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    foreach(l ${libs} ${interface})
      # ::@ entries mark the folder a link was added from.
      if(l MATCHES "NOTFOUND$" OR l STREQUAL "" OR l MATCHES "^::@")
        continue()
      endif()
      # $<LINK_ONLY:x>, $<BUILD_INTERFACE:x> and a condition $<$<...>:x>: the library x.
      set(unwrapped TRUE)
      while(unwrapped)
        set(unwrapped FALSE)
        if(l MATCHES "^\\$<(LINK_ONLY|BUILD_INTERFACE|BUILD_LOCAL_INTERFACE|INSTALL_INTERFACE):(.*)>$")
          set(l "${CMAKE_MATCH_2}")
          set(unwrapped TRUE)
        elseif(l MATCHES "^\\$<\\$<[^>]*>:(.*)>$")
          set(l "${CMAKE_MATCH_1}")
          set(unwrapped TRUE)
        endif()
      endwhile()
      if(TARGET ${l})
        get_target_property(aliased ${l} ALIASED_TARGET)
        if(aliased)
          set(l ${aliased})
        endif()
      endif()
      if(NOT DEFINED via_${l})
        set(via_${l} ${item})
      endif()
      list(APPEND queue ${l})
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
  foreach(l ${seen})
    set(${out}_VIA_${l} ${via_${l}} PARENT_SCOPE)
  endforeach()
endfunction()

# kv_forbid_links(FORBID <regex> REASON <text> TARGETS <targets...>): fails the
# configure step when one of the targets links, directly or transitively, a library
# whose name matches the regex.
function(kv_forbid_links)
  cmake_parse_arguments(ARG "" "FORBID;REASON" "TARGETS" ${ARGN})
  foreach(t ${ARG_TARGETS})
    if(NOT TARGET ${t})
      continue()
    endif()
    kv_link_closure(${t} linked)
    foreach(l ${linked})
      if(l MATCHES "${ARG_FORBID}")
        set(chain ${l})
        set(at ${l})
        while(NOT linked_VIA_${at} STREQUAL ${t})
          set(at ${linked_VIA_${at}})
          string(PREPEND chain "${at} -> ")
        endwhile()
        message(FATAL_ERROR "${t} links ${l} (${t} -> ${chain}): ${ARG_REASON}")
      endif()
    endforeach()
  endforeach()
endfunction()

# kv_check_includes(WIDGETS <targets...> NOQT <targets...>): a build step
# (include_check, part of every build) that fails when a source of a WIDGETS target
# includes a header of Qt's window modules, or one of a NOQT target any Qt header,
# directly or through one of the project's own headers (cmake/includecheck.cmake).
function(kv_check_includes)
  cmake_parse_arguments(ARG "" "" "WIDGETS;NOQT" ${ARGN})
  get_target_property(core_dirs Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
  set(qt "")
  foreach(d ${core_dirs})
    if(d MATCHES "^(.*)/QtCore/?$")
      set(qt ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(manifest "root ${PROJECT_SOURCE_DIR}\nqt ${qt}\n")
  set(scanned "")
  foreach(rule WIDGETS NOQT)
    string(TOLOWER ${rule} word)
    foreach(t ${ARG_${rule}})
      if(NOT TARGET ${t})
        continue()
      endif()
      _kv_own_sources(${t} "\\.(c|cc|cpp|cxx|h|hpp)$" own)
      foreach(abs ${own})
        string(APPEND manifest "${word} ${abs}\n")
        list(APPEND scanned ${abs})
      endforeach()
    endforeach()
  endforeach()
  # Rewritten only when it changes, so that an unchanged tree checks nothing again.
  set(list_file ${CMAKE_BINARY_DIR}/include-check/manifest.txt)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${manifest}" @ONLY)
  # Any header of ours may be reached through an include, so each one is an input.
  file(GLOB_RECURSE headers ${PROJECT_SOURCE_DIR}/common/*.h ${PROJECT_SOURCE_DIR}/tracer/*.h
       ${PROJECT_SOURCE_DIR}/viewer/*.h)
  list(APPEND scanned ${headers})
  list(REMOVE_DUPLICATES scanned)
  set(stamp ${CMAKE_BINARY_DIR}/include-check/checked.stamp)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DMANIFEST=${list_file} -DSTAMP=${stamp}
                             -P ${PROJECT_SOURCE_DIR}/cmake/includecheck.cmake
                     DEPENDS ${PROJECT_SOURCE_DIR}/cmake/includecheck.cmake ${list_file} ${scanned}
                     COMMENT "Checking the includes of the engines, the agent and the helper" VERBATIM)
  add_custom_target(include_check ALL DEPENDS ${stamp})
endfunction()

# The layering: engines and the programs without a window link Qt Core at most;
# the agent module and the probe helper link no Qt at all; only the SNMP module
# links net-snmp, and only the history module SQLite. Checked on the link lines
# at configure time, and in the includes at build time.
function(kv_check_layering)
  set(widget_free common tracer_engine tracer_cli tracer_report hoplark hoplark-doc viewer_engine viewer_cli
                  viewer_remote viewer_headless portlume portlume-doc)
  set(qt_free viewer_kernel viewer_agent kvmib hoplark-probe probe_helper_core
                portlume-close close_helper_core)
  kv_forbid_links(FORBID "^(Qt6?::|.*[Qq]t6?)(Widgets|Gui|OpenGL|OpenGLWidgets)"
                  REASON "engines and headless programs link Qt Core at most, never Qt Gui or Qt Widgets"
                  TARGETS ${widget_free})
  kv_forbid_links(FORBID "^(Qt6?::|.*[Qq]t6?[A-Z])"
                  REASON "the agent module and the helpers link no Qt at all"
                  TARGETS ${qt_free})
  kv_forbid_links(FORBID "NETSNMP|netsnmp"
                  REASON "net-snmp (and the TLS it brings) comes only with the SNMP module, loaded when a host is read"
                  TARGETS viewer_remote viewer_headless viewer_ui viewer_app portlume portlume_window)
  kv_forbid_links(FORBID "SQLITE3|sqlite3"
                  REASON "SQLite comes only with the history module, loaded when a history is written or listed"
                  TARGETS viewer_history_records viewer_headless viewer_ui viewer_app portlume portlume_window)
  kv_check_includes(WIDGETS ${widget_free} NOQT ${qt_free})
endfunction()
