# Stages the installed headers under <build>/public/bkcore/, as a product
# includes them: every quoted include of a public header gets the bkcore/
# prefix ("dispatch/cluster_node_id.h" becomes
# "bkcore/dispatch/cluster_node_id.h"), so nothing of the library collides
# with a product's own tree. Fails when a public header includes one that is
# not public: the curated surface must be closed.
#
#   cmake -DSOURCE_DIR=.. -DBINARY_DIR=.. -DHEADERS=a.h;b.h -DUMBRELLA=a.h;...
#         -P cmake/StagePublicHeaders.cmake
cmake_minimum_required(VERSION 3.25)
set(_out ${BINARY_DIR}/public/bkcore)
set(_generated proto/bkcore.pb.h version.h)

function(_stage from to)
  file(READ ${from} _text)
  string(REGEX MATCHALL "#[ \t]*include[ \t]+\"[^\"]+\"" _incs "${_text}")
  foreach(_i ${_incs})
    string(REGEX REPLACE ".*\"([^\"]+)\"" "\\1" _path "${_i}")
    if(NOT _path IN_LIST HEADERS AND NOT _path IN_LIST _generated)
      message(FATAL_ERROR "${from} includes \"${_path}\", which is not a public header")
    endif()
  endforeach()
  string(REGEX REPLACE "(#[ \t]*include[ \t]+\")" "\\1bkcore/" _text "${_text}")
  file(WRITE ${to}.new "${_text}")
  configure_file(${to}.new ${to} COPYONLY)
  file(REMOVE ${to}.new)
endfunction()

foreach(_h ${HEADERS})
  _stage(${SOURCE_DIR}/${_h} ${_out}/${_h})
endforeach()
configure_file(${BINARY_DIR}/proto/bkcore.pb.h ${_out}/proto/bkcore.pb.h COPYONLY)
configure_file(${SOURCE_DIR}/proto/bkcore.proto ${_out}/proto/bkcore.proto COPYONLY)
configure_file(${BINARY_DIR}/bkcore/version.h ${_out}/version.h COPYONLY)

set(_u "// bkcore.h: every public header of the library at once:\n")
string(APPEND _u "//\n//   #include \"bkcore/bkcore.h\"\n//\n")
string(APPEND _u "// Each header named here may also be included on its own, with the same\n")
string(APPEND _u "// bkcore/ prefix. docs/library-guide.md tells which class lives where and\n")
string(APPEND _u "// the threads and lifetimes the classes expect.\n#pragma once\n\n")
string(APPEND _u "#include \"bkcore/version.h\"\n")
foreach(_h ${UMBRELLA})
  string(APPEND _u "#include \"bkcore/${_h}\"\n")
endforeach()
file(WRITE ${_out}/bkcore.h.new "${_u}")
configure_file(${_out}/bkcore.h.new ${_out}/bkcore.h COPYONLY)
file(REMOVE ${_out}/bkcore.h.new)
