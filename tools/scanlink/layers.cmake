# The layers of scanlink: what the files of each folder may include besides
# their own folder, the shared headers of common/include and the standard
# library. A folder (`ports`) stands for all its headers; a header
# (`run/events.hpp`) for itself alone. The build checks every include
# against this table (check_layers.cmake), and each folder's library links
# the libraries of the folders named here, so nothing reaches up.
set(SCANLINK_FOLDERS base sys ports stop history device commands run ui app)
set(SCANLINK_MAY_INCLUDE_base "")
set(SCANLINK_MAY_INCLUDE_sys base)
set(SCANLINK_MAY_INCLUDE_ports sys base)
set(SCANLINK_MAY_INCLUDE_stop sys base)
set(SCANLINK_MAY_INCLUDE_history ports sys base)
set(SCANLINK_MAY_INCLUDE_device ports stop sys base)
set(SCANLINK_MAY_INCLUDE_commands device history ports stop sys base)
set(SCANLINK_MAY_INCLUDE_run device history ports stop sys base)
# The server drives single commands and runs as processes of their own: of
# run it knows the vocabulary only.
set(SCANLINK_MAY_INCLUDE_ui run/events.hpp run/settings.hpp run/job.hpp history ports stop sys base)
set(SCANLINK_MAY_INCLUDE_app ui commands run device history ports stop sys base)
# Headers outside scanlink that only some folders may include.
set(SCANLINK_OUTSIDE_HEADERS_device wirelane.h ferrix.h scansim/)

# scanlink_layer(FOLDER SOURCE...): the static library of one folder,
# scanlink_FOLDER, linked to the libraries of the folders it may include.
function(scanlink_layer folder)
  add_library(scanlink_${folder} STATIC ${ARGN})
  set(linked "")
  foreach(allowed IN LISTS SCANLINK_MAY_INCLUDE_${folder})
    string(REGEX REPLACE "/.*" "" below "${allowed}")
    if(NOT below IN_LIST linked)
      list(APPEND linked ${below})
      target_link_libraries(scanlink_${folder} PUBLIC scanlink_${below})
    endif()
  endforeach()
  add_dependencies(scanlink_${folder} scanlink_layers)
endfunction()
