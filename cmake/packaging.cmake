# What `cmake --install` puts where, and the Debian packages that `cpack -G DEB` makes of it.
#
# Read once every directory has defined its targets (see the top-level CMakeLists.txt), so that
# a program is installed wherever the directory that builds it is added. Each package is one
# install component:
#   bucket_sort      the program, the scaling study, the manual page and the documentation;
#   bucket_sort_mpi  the distributed program, where it is built, in a package of its own, so that
#                    only that package depends on Open MPI.
# Tests and benchmarks have no install rules.

configure_file(${PROJECT_SOURCE_DIR}/docs/bucket_sort.1.in ${PROJECT_BINARY_DIR}/bucket_sort.1
               @ONLY)

install(TARGETS bucket_sort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bucket_sort)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/scaling
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME bucket_sort-scaling COMPONENT bucket_sort)
install(FILES ${PROJECT_BINARY_DIR}/bucket_sort.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bucket_sort)
# The chart keeps its place beside the README, where the README's image link finds it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT bucket_sort)
install(FILES ${PROJECT_SOURCE_DIR}/docs/scaling.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        COMPONENT bucket_sort)
set(package_components bucket_sort)

if(TARGET bucket_sort_mpi)
  install(TARGETS bucket_sort_mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT bucket_sort_mpi)
  list(APPEND package_components bucket_sort_mpi)
endif()

# Debian package names allow no underscore.
set(CPACK_PACKAGE_NAME bucket-sort)
set(CPACK_PACKAGE_CONTACT "The bucket_sort developers")
# The summary heads the description of every package.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "sort generated integers with a parallel bucket sort and report the processor time")
set(CPACK_COMPONENTS_ALL ${package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# dpkg-shlibdeps names the packages of the shared libraries each program loads: the OpenMP
# runtime for bucket_sort, Open MPI's library for bucket_sort_mpi.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_BUCKET_SORT_PACKAGE_NAME bucket-sort)
set(CPACK_COMPONENT_BUCKET_SORT_DESCRIPTION
    "bucket_sort generates a list of integers, sorts it with a bucket sort whose buckets an OpenMP
team of threads insertion-sorts concurrently, and reports every sorted value with the processor
time that sorting and printing took. bucket_sort-scaling runs it over a grid of counts and thread
counts and charts the times.")
# The scaling study is a Python script that draws its chart with gnuplot.
set(CPACK_DEBIAN_BUCKET_SORT_PACKAGE_RECOMMENDS "python3, gnuplot-nox | gnuplot")

set(CPACK_DEBIAN_BUCKET_SORT_MPI_PACKAGE_NAME bucket-sort-mpi)
set(CPACK_COMPONENT_BUCKET_SORT_MPI_DESCRIPTION
    "bucket_sort_mpi is the distributed bucket_sort, run as an Open MPI job with mpirun.")
# Jobs are started with mpirun, which the library's package does not bring.
set(CPACK_DEBIAN_BUCKET_SORT_MPI_PACKAGE_DEPENDS openmpi-bin)

include(CPack)
