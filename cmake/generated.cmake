# Build-time generated sources (the i-quant decoding grids) live here.
# data/iq_grids.txt is turned into ${CMAKE_BINARY_DIR}/generated/iq_grids_data.h;
# anything that links velmor_iq_grids is built after the header exists.
set(VELMOR_IQ_GRIDS_INPUT ${CMAKE_SOURCE_DIR}/data/iq_grids.txt)
set(VELMOR_IQ_GRIDS_HEADER ${CMAKE_BINARY_DIR}/generated/iq_grids_data.h)
add_custom_command(
  OUTPUT ${VELMOR_IQ_GRIDS_HEADER}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VELMOR_IQ_GRIDS_INPUT} -DOUTPUT=${VELMOR_IQ_GRIDS_HEADER}
          -P ${CMAKE_SOURCE_DIR}/tools/gen_iq_grids.cmake
  DEPENDS ${VELMOR_IQ_GRIDS_INPUT} ${CMAKE_SOURCE_DIR}/tools/gen_iq_grids.cmake
  COMMENT "Generating the i-quant grid tables"
  VERBATIM)
add_custom_target(velmor_iq_grids_header DEPENDS ${VELMOR_IQ_GRIDS_HEADER})
add_library(velmor_iq_grids INTERFACE)
target_include_directories(velmor_iq_grids INTERFACE ${CMAKE_BINARY_DIR}/generated)
add_dependencies(velmor_iq_grids velmor_iq_grids_header)
