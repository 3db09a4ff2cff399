# Read by cpack once for each kind of package it makes (CPACK_PROJECT_CONFIG_FILE), with
# CPACK_GENERATOR set to that kind: joins each package's shared component (cmake/packaging.cmake)
# with the component of what that kind of package carries of its own, into one package named
# after the shared component. Other generators get the shared components alone.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(kind deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(kind rpm)
  # What Red Hat's rpmbuild does to every script (brp-mangle-shebangs): the interpreter is named,
  # not looked up on PATH by env, so that rpmbuild's dependencies name it (and rpmlint, which
  # says env-script-interpreter otherwise, accepts the package).
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/rpm_interpreters.cmake)
else()
  set(kind "")
endif()

set(CPACK_COMPONENTS_ALL ${CPACK_BUCKET_SORT_PACKAGES})
if(kind)
  foreach(package IN LISTS CPACK_BUCKET_SORT_PACKAGES)
    string(TOUPPER "${package}" upper)
    set(CPACK_COMPONENT_${upper}_GROUP ${package})
    string(TOUPPER "${kind}" upper_kind)
    set(CPACK_COMPONENT_${upper}_${upper_kind}_GROUP ${package})
    list(APPEND CPACK_COMPONENTS_ALL ${package}_${kind})
  endforeach()
endif()
