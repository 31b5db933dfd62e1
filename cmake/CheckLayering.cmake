# cmake -DROOT=<dir> -P CheckLayering.cmake
# Fails when a file under <ROOT>/src/korvel/<folder>/ includes a
# "korvel/<other>/..." header that <folder> may not stand on, or when a folder
# has no line in the table below. A new folder is one new line.
#
# folder      folders it may include besides itself
set(korvel_layers
  "base:"
  "json:      base"
  "metering:  base json"
  "contract:  base json metering"
  "runtime:   base"
  "transport: base json metering contract runtime"
  "codecs:    base json metering contract runtime transport"
  "schema:    base json metering contract"
  "python:    base json metering contract runtime transport codecs schema"
)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P CheckLayering.cmake")
endif()

foreach(line IN LISTS korvel_layers)
  string(REGEX MATCH "^([a-z_]+):(.*)$" _ "${line}")
  set(folder "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" below)
  string(REGEX REPLACE "[ \t]+" ";" below "${below}")
  set(allowed_${folder} ${folder} ${below})
  list(APPEND known_folders ${folder})
endforeach()

set(faults "")
set(checked 0)
file(GLOB folders LIST_DIRECTORIES true "${ROOT}/src/korvel/*")
foreach(dir IN LISTS folders)
  if(NOT IS_DIRECTORY "${dir}")
    continue()
  endif()
  get_filename_component(folder "${dir}" NAME)
  if(NOT folder IN_LIST known_folders)
    string(APPEND faults "src/korvel/${folder}/ has no line in the layer table of cmake/CheckLayering.cmake\n")
    continue()
  endif()
  file(GLOB_RECURSE files "${dir}/*.h" "${dir}/*.cpp" "${dir}/*.inc")
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]korvel/")
    foreach(include IN LISTS includes)
      string(REGEX MATCH "korvel/([a-z_]+)/" _ "${include}")
      set(target "${CMAKE_MATCH_1}")
      if(NOT target IN_LIST allowed_${folder})
        file(RELATIVE_PATH rel "${ROOT}" "${file}")
        string(STRIP "${include}" include)
        string(REPLACE ";" ", " allowed "${allowed_${folder}}")
        string(APPEND faults "${rel}: ${include} (${folder} may include only ${allowed})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(NOTICE "${faults}")
  message(FATAL_ERROR "layering faults found")
endif()
message(STATUS "layering ok: ${checked} files")
