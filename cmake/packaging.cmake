# What `cmake --install` puts where, and the Debian packages that `cpack -G DEB` makes of it.
#
# Read once every directory has defined its targets (see the top-level CMakeLists.txt), so that
# a program is installed wherever the directory that builds it is added. Each package is one
# install component:
#   bucket_sort      the program, the scaling study, their manual pages and the documentation;
#   bucket_sort_mpi  the distributed program and its page, where it is built, in a package of its
#                    own, so that only that package depends on Open MPI.
# A third component, license, puts LICENSE beside the README in a plain install; the packages
# carry it in their Debian copyright files instead. Tests and benchmarks have no install rules.

# Manual pages are installed gzipped, as Debian's policy asks of a package; man reads them so
# from any prefix. -n keeps the name and time out of the gzip header: the same page, the same
# bytes.
find_program(BUCKET_SORT_GZIP gzip REQUIRED)
set(compressed_pages "")
foreach(page bucket_sort bucket_sort-scaling bucket_sort_mpi)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page}.1.in ${PROJECT_BINARY_DIR}/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.1.gz
    COMMAND ${BUCKET_SORT_GZIP} -9 -n -k -f ${page}.1
    DEPENDS ${PROJECT_BINARY_DIR}/${page}.1
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR} VERBATIM)
  list(APPEND compressed_pages ${PROJECT_BINARY_DIR}/${page}.1.gz)
endforeach()

# Debian's copyright file says what LICENSE says, in the machine-readable format: LICENSE's
# copyright line, and its permission text as the license's paragraph (blank lines as " .").
set(debian_folder ${PROJECT_BINARY_DIR}/packaging)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license MATCHES "\nCopyright ([^\n]+)\n\n")
  message(FATAL_ERROR "LICENSE has no line \"Copyright YEAR HOLDERS\" followed by a blank line")
endif()
set(license_copyright "${CMAKE_MATCH_1}")
string(FIND "${license}" "${CMAKE_MATCH_0}" copyright_line_start)
string(LENGTH "${CMAKE_MATCH_0}" copyright_line_length)
math(EXPR permission_start "${copyright_line_start} + ${copyright_line_length}")
string(SUBSTRING "${license}" ${permission_start} -1 license_text)
string(STRIP "${license_text}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${debian_folder}/copyright @ONLY)

add_custom_command(OUTPUT ${debian_folder}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog changelog.Debian
  COMMAND ${BUCKET_SORT_GZIP} -9 -n -f changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  WORKING_DIRECTORY ${debian_folder} VERBATIM)
add_custom_target(installed_documents ALL
  DEPENDS ${compressed_pages} ${debian_folder}/changelog.Debian.gz)

# The Debian revision is the changelog's: a new package release is a new changelog entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog latest_change LIMIT_COUNT 1)
if(NOT latest_change MATCHES "^bucket-sort \\(([^)]+)-([^)-]+)\\)")
  message(FATAL_ERROR "packaging/changelog does not begin with an entry \"bucket-sort (VERSION-REVISION)\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/changelog's latest entry is for ${CMAKE_MATCH_1}, the project is "
    "${PROJECT_VERSION}: add an entry before making packages")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# bucket_sort_debian_files(COMPONENT PACKAGE): the copyright file and changelog where Debian
# looks for them, /usr/share/doc/PACKAGE, and what lintian is to pass over in the package; in
# the package only, not in a plain install.
function(bucket_sort_debian_files component package)
  install(FILES ${debian_folder}/copyright ${debian_folder}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

install(TARGETS bucket_sort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bucket_sort)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/scaling
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME bucket_sort-scaling COMPONENT bucket_sort)
install(FILES ${PROJECT_BINARY_DIR}/bucket_sort.1.gz ${PROJECT_BINARY_DIR}/bucket_sort-scaling.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bucket_sort)
# The documentation keeps the source tree's layout beside the README, where the README's links
# and the pages' links to each other and to the chart find it. The glob is checked at every
# build, so that a new page is installed without a fresh configure.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT bucket_sort)
file(GLOB documents CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.sbatch)
install(FILES ${documents} ${PROJECT_SOURCE_DIR}/docs/scaling.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT bucket_sort)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
bucket_sort_debian_files(bucket_sort bucket-sort)
set(package_components bucket_sort)

if(TARGET bucket_sort_mpi)
  install(TARGETS bucket_sort_mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT bucket_sort_mpi)
  install(FILES ${PROJECT_BINARY_DIR}/bucket_sort_mpi.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT bucket_sort_mpi)
  bucket_sort_debian_files(bucket_sort_mpi bucket-sort-mpi)
  list(APPEND package_components bucket_sort_mpi)
endif()

set(BUCKET_SORT_PACKAGE_MAINTAINER "The bucket_sort developers <bucket-sort@example.org>"
    CACHE STRING "Maintainer field of the Debian packages: a name and an e-mail address")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BUCKET_SORT_PACKAGE_MAINTAINER}")
# Debian package names allow no underscore.
set(CPACK_PACKAGE_NAME bucket-sort)
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the packages of the shared libraries each program loads: the OpenMP
# runtime for bucket_sort, Open MPI's library for bucket_sort_mpi.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each package's description opens with its own synopsis line; Debian wants that line under 80
# characters and the lines after it too. No project-wide summary is set: CPack would put it
# before both.
set(CPACK_DEBIAN_BUCKET_SORT_PACKAGE_NAME bucket-sort)
set(CPACK_DEBIAN_BUCKET_SORT_DESCRIPTION
    "sort generated integers with an OpenMP bucket sort, and time it
bucket_sort generates a list of integers, sorts it with a bucket sort whose
buckets an OpenMP team of threads insertion-sorts concurrently, and reports
every sorted value with the processor time that sorting and printing took.
bucket_sort-scaling runs it over a grid of counts and thread counts and
charts the times.")
# The scaling study is a Python script that draws its chart with gnuplot.
set(CPACK_DEBIAN_BUCKET_SORT_PACKAGE_RECOMMENDS "python3, gnuplot-nox | gnuplot")

set(CPACK_DEBIAN_BUCKET_SORT_MPI_PACKAGE_NAME bucket-sort-mpi)
set(CPACK_DEBIAN_BUCKET_SORT_MPI_DESCRIPTION
    "sort generated integers with a bucket sort spread over an MPI job
bucket_sort_mpi is bucket_sort spread over the processes of an Open MPI job
started with mpirun: each process insertion-sorts its own range of buckets
with an OpenMP team, and the job prints the report of bucket_sort.")
# Jobs are started with mpirun, which the library's package does not bring.
set(CPACK_DEBIAN_BUCKET_SORT_MPI_PACKAGE_DEPENDS openmpi-bin)

include(CPack)
