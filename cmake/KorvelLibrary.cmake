# korvel_add_library(<folder> DEPS <libs...>)
# One static library per subsystem folder, built from every .cpp in it, so
# adding a file needs no edit here. A folder without sources yet still gets a
# static library (from an empty generated file), so PUBLIC settings apply.
function(korvel_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/korvel_${folder}_empty.cpp)
    file(WRITE ${sources} "// ${folder} has no sources yet\n")
  endif()
  add_library(korvel_${folder} STATIC ${sources})
  target_link_libraries(korvel_${folder} PUBLIC ${ARG_DEPS})
endfunction()
