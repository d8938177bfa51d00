# Decides whether the GPU build is made and for which architectures.
#
# Device code is machine code only (no PTX) for every architecture the toolkit
# still accepts; CUDA 13 dropped compute capabilities 6.0 and 7.0, so they are
# included only when nvcc lists them.
include(CheckLanguage)

set(KV_GPU_BUILD OFF)
set(KV_CUDA_ARCHITECTURES "")

if(NOT KESTRAVINE_GPU_BUILD STREQUAL "OFF")
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    execute_process(COMMAND ${CMAKE_CUDA_COMPILER} --list-gpu-code
                    OUTPUT_VARIABLE _kv_gpu_codes ERROR_QUIET RESULT_VARIABLE _kv_rc)
    set(KV_DROPPED_ARCHITECTURES "")
    foreach(arch 60 70 75 80 86 89 90)
      if(_kv_gpu_codes MATCHES "sm_${arch}")
        list(APPEND KV_CUDA_ARCHITECTURES "${arch}-real")
      else()
        list(APPEND KV_DROPPED_ARCHITECTURES "${arch}")
      endif()
    endforeach()
    set(CMAKE_CUDA_ARCHITECTURES ${KV_CUDA_ARCHITECTURES})
    enable_language(CUDA)
    set(KV_GPU_BUILD ON)
    message(STATUS "kestravine: GPU build for ${KV_CUDA_ARCHITECTURES}"
                   " (not supported by this nvcc: ${KV_DROPPED_ARCHITECTURES})")
  elseif(KESTRAVINE_GPU_BUILD STREQUAL "ON")
    message(FATAL_ERROR "kestravine: KESTRAVINE_GPU_BUILD=ON but nvcc was not found")
  else()
    message(STATUS "kestravine: nvcc not found, GPU build skipped; host build only")
  endif()
endif()
