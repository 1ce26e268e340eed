# find_package(vek-stratum) gives the imported target vek-stratum::vekstratum:
# the static session library with its include directory. It is C++ inside;
# link with the C++ compiler (project languages C and CXX, or
# LINKER_LANGUAGE CXX on a C program).
include(${CMAKE_CURRENT_LIST_DIR}/vek-stratum-targets.cmake)
