# kestravine_native_library(<name> SOURCE <file.cu> EXPORTS <version-script>)
#
# Makes the two builds of one native library from one CUDA source unit:
#   <name>_gpu   nvcc, machine code for KV_CUDA_ARCHITECTURES, static CUDA runtime,
#                output build/native/gpu/lib<name>.so, installed into the package;
#   <name>_host  g++ against the host runtime, output build/native/host/lib<name>.so,
#                for tests and benchmarks only.
# Both export only the C functions the version script names: hidden visibility
# keeps the compiler's symbols local, the version script the static libraries'.
set(KV_NATIVE_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/native/include)

# nvcc must keep the order of operations the kernels are written in: flush to
# zero and the fast reciprocal and square root, but no contraction into FMAs
# (FMAs are written out with fmaf). --use_fast_math would contract: never use it.
set(KV_CUDA_FLOAT_FLAGS -ftz=true -prec-div=false -prec-sqrt=false -fmad=false)

function(kestravine_native_library name)
  cmake_parse_arguments(ARG "" "SOURCE;EXPORTS" "" ${ARGN})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  get_filename_component(exports ${ARG_EXPORTS} ABSOLUTE)

  if(KESTRAVINE_BUILD_TESTS)
    # g++ compiles the .cu as C++ through a one-line wrapper, so the same file
    # can also be a CUDA source of the GPU target.
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/${name}_host.cpp)
    file(CONFIGURE OUTPUT ${wrapper} CONTENT "#include \"${source}\"\n")
    add_library(${name}_host SHARED ${wrapper})
    set_source_files_properties(${wrapper} PROPERTIES OBJECT_DEPENDS ${source})
    target_include_directories(${name}_host PRIVATE ${KV_NATIVE_INCLUDE_DIR})
    target_link_libraries(${name}_host PRIVATE kestravine_host_runtime)
    target_compile_options(${name}_host PRIVATE -ffp-contract=off -fvisibility=hidden
                           -fvisibility-inlines-hidden)
    target_link_options(${name}_host PRIVATE LINKER:--version-script=${exports} LINKER:--no-undefined)
    set_target_properties(${name}_host PROPERTIES
      OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/native/host
      BUILD_RPATH "$ORIGIN"
      LINK_DEPENDS ${exports})
  endif()

  if(KV_GPU_BUILD)
    add_library(${name}_gpu SHARED ${source})
    target_include_directories(${name}_gpu PRIVATE ${KV_NATIVE_INCLUDE_DIR})
    target_compile_options(${name}_gpu PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:${KV_CUDA_FLOAT_FLAGS} -Xcompiler=-fvisibility=hidden -Xptxas=-v>)
    target_link_options(${name}_gpu PRIVATE LINKER:--version-script=${exports} LINKER:--no-undefined)
    set_target_properties(${name}_gpu PROPERTIES
      OUTPUT_NAME ${name}
      CUDA_ARCHITECTURES "${KV_CUDA_ARCHITECTURES}"
      CUDA_RUNTIME_LIBRARY Static
      CUDA_SEPARABLE_COMPILATION OFF
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/native/gpu
      LINK_DEPENDS ${exports})
    if(SKBUILD)
      install(TARGETS ${name}_gpu LIBRARY DESTINATION kestravine/torch/lib)
    endif()
  endif()
endfunction()
