# The voice-activity model ships beside the executable: in models/ next to velto in the build
# tree, and in bin/models of the app directory that `cmake --install` lays out, byte for byte the
# model of the source tree, with its notice and licences.
#   cmake -DBUILD_DIR=... -DVELTO_EXE=... -DMODEL=... -P shipped_vad_model.cmake
foreach(var BUILD_DIR VELTO_EXE MODEL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(SHA256 ${MODEL} want)
get_filename_component(name ${MODEL} NAME)

function(expect_model path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "no voice-activity model at ${path}")
  endif()
  file(SHA256 ${path} have)
  if(NOT have STREQUAL want)
    message(FATAL_ERROR "${path} is not the shipped model (sha256 ${have}, want ${want})")
  endif()
endfunction()

get_filename_component(exe_dir ${VELTO_EXE} DIRECTORY)
expect_model(${exe_dir}/models/${name})

set(prefix ${BUILD_DIR}/shipped-vad-model-check)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
if(NOT EXISTS ${prefix}/bin/velto)
  message(FATAL_ERROR "the installed app directory has no bin/velto")
endif()
expect_model(${prefix}/bin/models/${name})
foreach(f NOTICE LICENSE.silero-vad LICENSE.whisper.cpp)
  if(NOT EXISTS ${prefix}/bin/models/${f})
    message(FATAL_ERROR "the installed app directory has no bin/models/${f}")
  endif()
endforeach()
file(REMOVE_RECURSE ${prefix})
message(STATUS "the voice-activity model is beside velto in the build tree and the app directory")
