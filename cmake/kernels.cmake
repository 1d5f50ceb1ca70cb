# The reading code built for the CPU's kernels (sdk/internal/json/kernel.hpp).
#
# tolvane_json_kernels(TARGET SOURCE...) adds to TARGET, besides the SOURCEs
# as they are (the baseline, which every CPU runs), one more build of each
# for every vector kernel: the same text with TOLVANE_JSON_KERNEL=<kernel>
# and that kernel's target flags, which also make simdjson's On-Demand API
# that kernel's (simdjson 3.0.1 builds On-Demand for the builtin kernel
# only, which the flags choose). TARGET's compiles run through
# kernel_compile.sh, which keeps a kernel unit's copies of shared inline
# code private to it; check_kernel_code.sh (the test kernel_code) proves it
# on the built library.
set(TOLVANE_JSON_KERNELS)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TOLVANE_JSON_KERNELS haswell icelake)
endif()
# The flags of simdjson's own target regions for these kernels.
set(TOLVANE_JSON_KERNEL_FLAGS_haswell -mavx2 -mbmi -mpclmul -mlzcnt)
set(TOLVANE_JSON_KERNEL_FLAGS_icelake -mavx2 -mbmi -mpclmul -mlzcnt -mavx512f -mavx512dq -mavx512cd -mavx512bw
  -mavx512vbmi -mavx512vbmi2 -mavx512vl)
set(TOLVANE_KERNEL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})

function(tolvane_json_kernels target)
  target_sources(${target} PRIVATE ${ARGN})
  if(NOT TOLVANE_JSON_KERNELS)
    return()
  endif()
  foreach(kernel ${TOLVANE_JSON_KERNELS})
    foreach(source ${ARGN})
      get_filename_component(path ${source} ABSOLUTE)
      get_filename_component(name ${source} NAME_WE)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/kernel_${kernel}/${name}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "// ${name}.cpp for the ${kernel} kernel (cmake/kernels.cmake).\n#include \"${path}\"\n")
      set_source_files_properties(${unit} PROPERTIES
        COMPILE_DEFINITIONS TOLVANE_JSON_KERNEL=${kernel}
        COMPILE_OPTIONS "${TOLVANE_JSON_KERNEL_FLAGS_${kernel}}")
      target_sources(${target} PRIVATE ${unit})
    endforeach()
  endforeach()
  find_program(TOLVANE_OBJCOPY NAMES objcopy ${CMAKE_OBJCOPY} REQUIRED)
  find_program(TOLVANE_READELF NAMES readelf ${CMAKE_READELF} REQUIRED)
  set(launcher ${TOLVANE_KERNEL_SCRIPTS}/kernel_compile.sh ${TOLVANE_OBJCOPY} ${TOLVANE_READELF})
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  target_compile_definitions(${target} PRIVATE TOLVANE_JSON_VECTOR_KERNELS=1)
endfunction()

# tolvane_kernel_tests(TARGET): runs the GoogleTest program TARGET (made by
# tolvane_add_test) once more per kernel, forced by TOLVANE_JSON_KERNEL, as
# tests named Suite.Name.<kernel>; a kernel that the CPU cannot run is
# skipped. kernel_code checks the built code of every unit.
function(tolvane_kernel_tests target)
  if(NOT TOLVANE_BUILD_TESTS)
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/internal/json/kernel_skip.cpp)
  foreach(kernel fallback ${TOLVANE_JSON_KERNELS})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_SUFFIX .${kernel}
      PROPERTIES TIMEOUT 120 ENVIRONMENT TOLVANE_JSON_KERNEL=${kernel})
  endforeach()
endfunction()
