# Compares the link graph of the project's own targets, as CMake's
# --graphviz writes it, with the graph docs/architecture.md draws, and checks
# that every dependency points down the modules' layers.
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -P check_module_graph.cmake

# A configure of its own: --graphviz in the test build itself would
# regenerate that build while CTest runs it.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G Ninja -DTARVEX_BUILD_TESTS=OFF
          --graphviz=${SCRATCH_DIR}/graph/modules.dot
  RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE_DIR} for the graph failed")
endif()

file(STRINGS ${SCRATCH_DIR}/graph/modules.dot dot_lines)
set(actual "")
foreach(line IN LISTS dot_lines)
  if(line MATCHES "^ *\"(node[0-9]+)\" \\[ label = \"([^\"]+)\"")
    set(name_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  elseif(line MATCHES "^ *\"(node[0-9]+)\" -> \"(node[0-9]+)\"")
    set(from ${name_${CMAKE_MATCH_1}})
    set(to ${name_${CMAKE_MATCH_2}})
    if(from MATCHES "^tarvex" AND to MATCHES "^tarvex" AND NOT from STREQUAL to)
      list(APPEND actual "${from} -> ${to}")
    endif()
  endif()
endforeach()

file(READ ${SOURCE_DIR}/docs/architecture.md doc)
if(NOT doc MATCHES "<!-- module graph -->\n```text\n([^`]*)```")
  message(FATAL_ERROR "docs/architecture.md has no module graph block")
endif()
string(REGEX REPLACE "\n$" "" drawn "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" drawn "${drawn}")
list(TRANSFORM drawn STRIP)
list(REMOVE_DUPLICATES actual)
list(SORT actual)
list(SORT drawn)
if(NOT actual STREQUAL drawn)
  list(JOIN actual "\n  " a)
  list(JOIN drawn "\n  " d)
  message(FATAL_ERROR "The module graph differs from docs/architecture.md.\nBuilt:\n  ${a}\nDrawn:\n  ${d}")
endif()

# Every edge points down the layers, so there is no cycle and no module
# depends on one above it or beside it. Programs sit on top.
set(layer_tarvex_platform 0)
set(layer_tarvex_config 1)
set(layer_tarvex_links 2)
set(layer_tarvex_service_core 2)
foreach(module tarvex_capture tarvex_pipeline tarvex_update tarvex_host tarvex_settings_core)
  set(layer_${module} 3)
endforeach()
set(layer_tarvex_service_modules 4)
set(layer_tarvex_settings_app 4)
foreach(edge IN LISTS actual)
  string(REPLACE " -> " ";" pair "${edge}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  foreach(end from to)
    set(${end}_layer 5)
    if(DEFINED layer_${${end}})
      set(${end}_layer ${layer_${${end}}})
    endif()
  endforeach()
  if(NOT from_layer GREATER to_layer)
    message(FATAL_ERROR "${from} must not depend on ${to}: it lies on the same layer or above")
  endif()
endforeach()
