# korvel_add_library(<folder> DEPS <libs...> [EXTRA <libs...>])
# One static library per subsystem folder, built from every .cpp in it, so
# adding a file needs no edit here.
function(korvel_add_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(korvel_${folder} STATIC ${sources})
    target_link_libraries(korvel_${folder} PUBLIC ${ARG_DEPS})
  else()
    add_library(korvel_${folder} INTERFACE)
    target_link_libraries(korvel_${folder} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
