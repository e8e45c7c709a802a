# Installs the build into a fresh prefix and runs the installed kiv-render
# with the installed plug-in, as a user of the installed files would.
#
#   cmake -DBUILD_DIR=... -DPREFIX=... -DPLATFORM_LIBRARY_DIR=... -DREADELF=...
#         -DBINDIR=... -DLIBDIR=... -DPLUGIN_NAME=... -P install_test.cmake
#
# PLATFORM_LIBRARY_DIR holds the stand-in of the platform library, which a
# device provides itself: the run finds it through LD_LIBRARY_PATH only.
foreach(v BUILD_DIR PREFIX PLATFORM_LIBRARY_DIR READELF BINDIR LIBDIR PLUGIN_NAME)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install_test.cmake needs -D${v}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(program "${PREFIX}/${BINDIR}/kiv-render")
set(plugin "${PREFIX}/${LIBDIR}/${PLUGIN_NAME}")
foreach(f "${program}" "${plugin}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}\n${out}")
  endif()
endforeach()
# Nothing else: the platform library's stand-in, static libraries and test
# programs stay in the build tree.
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL "${BINDIR}/kiv-render;${LIBDIR}/${PLUGIN_NAME}")
  message(FATAL_ERROR "installed files: ${installed}")
endif()

# No run path of an installed file leads into the build tree (or anywhere).
get_filename_component(build_real "${BUILD_DIR}" REALPATH)
foreach(f "${program}" "${plugin}")
  execute_process(COMMAND "${READELF}" -d "${f}" RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${f} failed: ${err}")
  endif()
  if(dynamic MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*")
    message(FATAL_ERROR "${f} keeps a run path: ${CMAKE_MATCH_0}")
  endif()
  string(FIND "${dynamic}" "${build_real}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${f} names the build tree:\n${dynamic}")
  endif()
endforeach()
execute_process(COMMAND "${READELF}" -d "${plugin}" OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libaudio\\.ondrel\\.so\\]")
  message(FATAL_ERROR "the plug-in does not name the platform library:\n${dynamic}")
endif()

# The installed program renders with the installed plug-in by default.
set(wav "${PREFIX}/demo.wav")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${PLATFORM_LIBRARY_DIR}"
          "${program}" --duration 0.5 -q -o "${wav}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS "${wav}")
  message(FATAL_ERROR "the installed kiv-render failed (${rc}):\n${out}")
endif()
if(NOT out MATCHES "Rendered [^\n]*demo\\.wav")
  message(FATAL_ERROR "no summary from the installed kiv-render:\n${out}")
endif()
file(SIZE "${wav}" size)
if(size LESS 48000)  # half a second of 32-bit stereo is 192000 bytes
  message(FATAL_ERROR "${wav} holds ${size} bytes")
endif()

# ... and that default is the installed one, not the build tree's: without it
# the program names the installed path and fails.
file(RENAME "${plugin}" "${plugin}.moved")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${PLATFORM_LIBRARY_DIR}"
          "${program}" --duration 0.5 -q -o "${PREFIX}/again.wav"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(RENAME "${plugin}.moved" "${plugin}")
if(NOT rc EQUAL 4 OR NOT out MATCHES "cannot load the plug-in library '${plugin}'")
  message(FATAL_ERROR "without the installed plug-in: exit ${rc}, expected 4 naming ${plugin}:\n${out}")
endif()

# Without the platform library the plug-in does not load: the build tree's
# stand-in is reached only through LD_LIBRARY_PATH.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
          "${program}" --duration 0.5 -q -o "${PREFIX}/again.wav"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 4 OR NOT out MATCHES "libaudio\\.ondrel\\.so")
  message(FATAL_ERROR "without the platform library: exit ${rc}, expected 4 naming it:\n${out}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
