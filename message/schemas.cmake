# Included from the top-level CMakeLists so the generated units belong to the
# directory that builds libvexotrade.
#
# Schema build: every schema below is compiled by protoc (and, when it
# declares a service, by grpc_cpp_plugin) into units of libvexotrade.
# A new schema is added by listing it here once.
set(VEXO_MESSAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VEXO_SCHEMAS
  common.proto
  account.proto
  discovery.service.proto
  trade.service.proto
  tradegw.service.proto
  strategy.proto
  strategy.service.proto
  data.proto
  tradetime.proto
  history.service.proto
  fundamental.service.proto
  performance.proto
  backtest.proto
  backtest.stream.service.proto
  rtconf.proto
  rtconf.service.proto
  aclocal.service.proto
)

# The option schemas are published files taken from Debian's packages at
# configure time; they are compiled into the library with our own schemas.
set(VEXO_OPTION_DIR ${CMAKE_BINARY_DIR}/message/options)
execute_process(
  COMMAND ${VEXO_PYTHON} ${VEXO_MESSAGE_DIR}/option_schemas.py ${VEXO_OPTION_DIR}
  RESULT_VARIABLE _opt_rc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VEXO_MESSAGE_DIR}/option_schemas.py)
if(NOT _opt_rc EQUAL 0)
  message(FATAL_ERROR "could not lay out the option schemas (are golang-github-gogo-protobuf-dev and golang-github-gogo-googleapis-dev installed?)")
endif()

set(VEXO_GENERATED_DIR ${CMAKE_BINARY_DIR}/message/gen)
file(MAKE_DIRECTORY ${VEXO_GENERATED_DIR})
get_target_property(_grpc_plugin gRPC::grpc_cpp_plugin LOCATION)
get_target_property(_protoc protobuf::protoc LOCATION)

set(VEXO_GENERATED_SOURCES)
function(vexo_compile_schema dir name)
  get_filename_component(_stem ${name} NAME_WLE)
  set(_src ${dir}/${name})
  set(_out ${VEXO_GENERATED_DIR}/${_stem}.pb.cc ${VEXO_GENERATED_DIR}/${_stem}.pb.h)
  set(_args --cpp_out=${VEXO_GENERATED_DIR})
  file(STRINGS ${_src} _services REGEX "^[ \t]*service[ \t]")
  if(_services)
    list(APPEND _out ${VEXO_GENERATED_DIR}/${_stem}.grpc.pb.cc ${VEXO_GENERATED_DIR}/${_stem}.grpc.pb.h)
    list(APPEND _args --grpc_out=${VEXO_GENERATED_DIR} --plugin=protoc-gen-grpc=${_grpc_plugin})
  endif()
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${_protoc} -I${VEXO_MESSAGE_DIR} -I${VEXO_OPTION_DIR} -I${Protobuf_INCLUDE_DIRS}
            ${_args} ${name}
    DEPENDS ${_src} ${_protoc}
    WORKING_DIRECTORY ${dir}
    COMMENT "Generating code for ${name}"
    VERBATIM)
  set(VEXO_GENERATED_SOURCES ${VEXO_GENERATED_SOURCES} ${_out} PARENT_SCOPE)
endfunction()

foreach(_opt gogo.proto annotations.proto http.proto)
  vexo_compile_schema(${VEXO_OPTION_DIR} ${_opt})
endforeach()
foreach(_schema ${VEXO_SCHEMAS})
  vexo_compile_schema(${VEXO_MESSAGE_DIR} ${_schema})
endforeach()

