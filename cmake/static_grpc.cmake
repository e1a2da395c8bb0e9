# gRPC, protobuf and abseil come as some sixty shared libraries; loading them
# took a fifth of the application's warm start. The two programs that start
# with the application (the application itself and the stand-in engine) link
# their static archives instead: a target with the property
# SPINDRAKE_STATIC_GRPC set to ON gets them, every other target (the tests)
# keeps the shared libraries. Where the archives are missing, all targets
# link the shared ones.
set(_spindrake_static_grpc_archives)
set(_spindrake_static_grpc_found ON)
foreach(name IN ITEMS grpc++ grpc gpr upb re2 cares address_sorting protobuf)
  find_library(SPINDRAKE_STATIC_${name} NAMES lib${name}.a)
  if(NOT SPINDRAKE_STATIC_${name})
    set(_spindrake_static_grpc_found OFF)
  endif()
  list(APPEND _spindrake_static_grpc_archives "${SPINDRAKE_STATIC_${name}}")
endforeach()
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
get_filename_component(_spindrake_lib_dir "${SPINDRAKE_STATIC_grpc}" DIRECTORY)
file(GLOB _spindrake_absl_archives "${_spindrake_lib_dir}/libabsl_*.a")
if(NOT _spindrake_absl_archives)
  set(_spindrake_static_grpc_found OFF)
endif()
list(APPEND _spindrake_static_grpc_archives ${_spindrake_absl_archives})

add_library(spindrake_grpc INTERFACE)
if(_spindrake_static_grpc_found)
  set(_static_targets)
  foreach(archive IN LISTS _spindrake_static_grpc_archives)
    list(LENGTH _static_targets _i)
    add_library(spindrake_static_grpc_${_i} STATIC IMPORTED)
    set_target_properties(spindrake_static_grpc_${_i} PROPERTIES IMPORTED_LOCATION "${archive}")
    list(APPEND _static_targets spindrake_static_grpc_${_i})
  endforeach()
  list(JOIN _static_targets "," _static_csv)
  set(_static "$<BOOL:$<TARGET_PROPERTY:SPINDRAKE_STATIC_GRPC>>")
  # The headers are the same either way.
  target_include_directories(spindrake_grpc SYSTEM INTERFACE
    $<TARGET_PROPERTY:gRPC::grpc++,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:protobuf::libprotobuf,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(spindrake_grpc INTERFACE
    "$<$<NOT:${_static}>:gRPC::grpc++>"
    "$<$<NOT:${_static}>:protobuf::libprotobuf>"
    "$<${_static}:$<LINK_GROUP:RESCAN,${_static_csv}>>"
    "$<${_static}:OpenSSL::SSL>"
    "$<${_static}:OpenSSL::Crypto>"
    "$<${_static}:ZLIB::ZLIB>"
    Threads::Threads)
else()
  message(STATUS "static gRPC archives not found: every program links the shared libraries")
  target_link_libraries(spindrake_grpc INTERFACE gRPC::grpc++ protobuf::libprotobuf)
endif()
