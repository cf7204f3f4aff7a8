# Build-time generated sources (the i-quant decoding grids) live here.
add_library(velmor_iq_grids INTERFACE)
