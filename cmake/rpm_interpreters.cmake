# Run by cpack before it makes the RPM packages (CPACK_PRE_BUILD_SCRIPTS), on the files it has
# installed for them: a program whose first line is "#!/usr/bin/env NAME" gets
# "#!/usr/bin/NAME" instead, as Red Hat's own rpmbuild does (brp-mangle-shebangs). rpmbuild's
# dependencies then name the interpreter, /usr/bin/python3 for the scaling study. The Debian
# packages and a plain install keep env, which finds whichever python3 PATH gives.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
foreach(program IN LISTS programs)
  file(READ "${program}" head LIMIT 256)
  if(head MATCHES "^#! */usr/bin/env +([A-Za-z0-9._+-]+) *\n")
    file(READ "${program}" text)
    string(REGEX REPLACE "^#![^\n]*" "#!/usr/bin/${CMAKE_MATCH_1}" text "${text}")
    file(WRITE "${program}" "${text}")
  endif()
endforeach()
