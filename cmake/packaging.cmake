# What `cmake --install` puts where, and the Debian and RPM packages that `cpack -G DEB` and
# `cpack -G RPM` make of it.
#
# Read once every directory has defined its targets (see the top-level CMakeLists.txt), so that
# a program is installed wherever the directory that builds it is added. Each package is made of
# one install component that both kinds of package share, and one that holds what only its kind
# asks for (EXCLUDE_FROM_ALL: a plain install has neither):
#   bucket_sort      the program, the scaling study (its package, the module it imports and its
#                    reference sort), their manual pages and the documentation;
#   bucket_sort_mpi  the distributed program and its page, where it is built, in a package of its
#                    own, so that only that package depends on Open MPI;
#   COMPONENT_deb    the Debian copyright file, changelog and lintian override of its package;
#   COMPONENT_rpm    the license file of its RPM package, where Red Hat-family systems keep it.
# cmake/cpack_generator.cmake, read by cpack for each kind of package, joins each shared
# component with its own kind's into one package. Two components only a plain install has:
# license puts LICENSE beside the README (the packages carry it in their own way), and
# environment_module the module file for Lmod and Environment Modules, which is written for the
# prefix at install time. Tests and benchmarks have no install rules.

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
set(CPACK_RPM_PACKAGE_RELEASE ${CMAKE_MATCH_2})

# The RPM packages carry the same changelog in RPM's form, in their header (rpm -q --changelog):
# each entry "* Thu Dec 24 2026 NAME <ADDRESS> - VERSION-REVISION" and its items as "- ...".
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog debian_changelog)
set(rpm_changelog "")
while(debian_changelog MATCHES "^[^\n]* \\(([^)]+)\\)[^\n]*\n(.*)")
  set(entry_version "${CMAKE_MATCH_1}")
  set(rest "${CMAKE_MATCH_2}")
  string(FIND "${rest}" "\n -- " trailer_start)
  if(trailer_start EQUAL -1)
    message(FATAL_ERROR "packaging/changelog: the entry for ${entry_version} has no line \" -- NAME <ADDRESS>  DATE\"")
  endif()
  string(SUBSTRING "${rest}" 0 ${trailer_start} items)
  math(EXPR trailer_start "${trailer_start} + 5")
  string(SUBSTRING "${rest}" ${trailer_start} -1 rest)
  if(NOT rest MATCHES "^([^\n]*>)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) [^\n]*\n?(.*)")
    message(FATAL_ERROR "packaging/changelog: the entry for ${entry_version} does not end with \" -- NAME <ADDRESS>  Thu, 24 Dec 2026 12:00:00 +0000\"")
  endif()
  set(entry_header "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${entry_version}")
  set(debian_changelog "${CMAKE_MATCH_6}")
  string(REGEX REPLACE "^\n+" "" debian_changelog "${debian_changelog}")
  string(REGEX REPLACE "(^|\n)  \\* " "\\1- " items "${items}")
  string(REGEX REPLACE "(^|\n)    " "\\1  " items "${items}")
  string(REGEX REPLACE "\n\n+" "\n" items "${items}")
  string(STRIP "${items}" items)
  if(rpm_changelog)
    string(APPEND rpm_changelog "\n")
  endif()
  string(APPEND rpm_changelog "${entry_header}\n${items}\n")
endwhile()
file(WRITE ${debian_folder}/changelog.rpm "${rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE ${debian_folder}/changelog.rpm)

# bucket_sort_package_files(COMPONENT PACKAGE): what each kind of package carries of its own,
# in the package only, not in a plain install. The Debian package: the copyright file and
# changelog where Debian looks for them, /usr/share/doc/PACKAGE, and what lintian is to pass
# over. The RPM package: LICENSE in /usr/share/licenses/PACKAGE, marked as its license (the
# changelog is in the package's header).
function(bucket_sort_package_files component package)
  install(FILES ${debian_folder}/copyright ${debian_folder}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component}_deb EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component}_deb EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/${package}
          COMPONENT ${component}_rpm EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_RPM_${upper}_USER_FILELIST
      "%license /usr/${CMAKE_INSTALL_DATAROOTDIR}/licenses/${package}/LICENSE" PARENT_SCOPE)
endfunction()

# The documentation folder is named after the package that holds it, as Debian's policy has it
# (/usr/share/doc/PACKAGE, with the copyright file and changelog) and rpmbuild's %doc folder
# (%{_docdir}/%{name}): bucket-sort, not the project's bucket_sort. A plain install uses the same
# name, unless CMAKE_INSTALL_DOCDIR is given.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/bucket-sort)
endif()

install(TARGETS bucket_sort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bucket_sort)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/scaling
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME bucket_sort-scaling COMPONENT bucket_sort)
# The study's package and the module of the report's lines that it imports, in a folder of the
# package's own, where the study looks for them: ../share/bucket-sort from bin/, as
# GNUInstallDirs lays them out. The glob is checked at every build, so that a new module of the
# package is installed without a fresh configure; its sources alone, never a __pycache__.
install(FILES ${PROJECT_SOURCE_DIR}/scripts/bucket_sort_runs.py
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bucket-sort COMPONENT bucket_sort)
file(GLOB study_modules CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/scaling_study/*.py)
install(FILES ${study_modules}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bucket-sort/scaling_study COMPONENT bucket_sort)
# The one-core sort that the study draws beside the program's times: a program that the study
# runs, not a command, in the package's own folder of such programs, ../libexec/bucket-sort from
# bin/.
install(TARGETS reference_sort RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/bucket-sort
        COMPONENT bucket_sort)
install(FILES ${PROJECT_BINARY_DIR}/bucket_sort.1.gz ${PROJECT_BINARY_DIR}/bucket_sort-scaling.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bucket_sort)
# The documentation keeps the source tree's layout beside the README, where the README's links
# and the pages' links to each other and to the charts find it. The glob is checked at every
# build, so that a new page or chart is installed without a fresh configure.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT bucket_sort)
file(GLOB documents CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/*.sbatch ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${documents}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT bucket_sort)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
bucket_sort_package_files(bucket_sort bucket-sort)
set(package_components bucket_sort)

if(TARGET bucket_sort_mpi)
  install(TARGETS bucket_sort_mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT bucket_sort_mpi)
  install(FILES ${PROJECT_BINARY_DIR}/bucket_sort_mpi.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT bucket_sort_mpi)
  bucket_sort_package_files(bucket_sort_mpi bucket-sort-mpi)
  list(APPEND package_components bucket_sort_mpi)
endif()

set(BUCKET_SORT_PACKAGE_MAINTAINER "The bucket_sort developers <bucket-sort@example.org>"
    CACHE STRING "Maintainer of the Debian packages and packager of the RPM packages: a name and an e-mail address")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BUCKET_SORT_PACKAGE_MAINTAINER}")
# Debian package names allow no underscore; the RPM packages have the same names.
set(CPACK_PACKAGE_NAME bucket-sort)
# The shared component of each package; cmake/cpack_generator.cmake adds each kind's own.
set(CPACK_BUCKET_SORT_PACKAGES ${package_components})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_generator.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the packages of the shared libraries each program loads: the OpenMP
# runtime for bucket_sort, Open MPI's library for bucket_sort_mpi.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The RPM packages' Requires are rpmbuild's own (AutoReq, which is on by default): the
# sonames and symbol versions of the shared libraries each program loads, and the interpreter
# of the study's script, and bucket-sort-mpi's one on bucket-sort, below. They name no other
# package, so no Debian name can reach them.
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP Applications/Engineering)
string(REGEX REPLACE " *<.*$" "" packager_name "${BUCKET_SORT_PACKAGE_MAINTAINER}")
set(CPACK_RPM_PACKAGE_VENDOR "${packager_name}")
# rpmbuild fills in the Packager tag from the %packager macro. The build-id links under
# /usr/lib/.build-id serve a debuginfo package, which the optimised build has nothing for.
# rpmbuild strips the programs once more (brp-strip): with the build's strip and objdump, which
# read the target's programs where the host's cannot, in a cross build.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${BUCKET_SORT_PACKAGE_MAINTAINER}
%define _build_id_links none
%define __strip ${CMAKE_STRIP}
%define __objdump ${CMAKE_OBJDUMP}")
# Folders that the system's own packages own (filesystem, man-pages on Red Hat-family systems):
# a package lists only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses /usr/libexec)

# Each package's description opens with its own synopsis line; Debian wants that line under 80
# characters and the lines after it too, and rpmlint the same of the RPM packages' Summary and
# %description. No project-wide summary is set: CPack would put it before both.
# bucket_sort_describe(COMPONENT SYNOPSIS DESCRIPTION) gives a package its Debian Description
# and its RPM Summary and %description. Debian's synopsis is not capitalised (Debian's
# Developer's Reference); rpmlint wants the Summary capitalised, so the Summary is the synopsis
# with a capital first letter.
function(bucket_sort_describe component synopsis description)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${synopsis}\n${description}" PARENT_SCOPE)
  string(SUBSTRING "${synopsis}" 0 1 first)
  string(SUBSTRING "${synopsis}" 1 -1 others)
  string(TOUPPER "${first}" first)
  set(CPACK_RPM_${upper}_PACKAGE_SUMMARY "${first}${others}" PARENT_SCOPE)
  set(CPACK_RPM_${upper}_PACKAGE_DESCRIPTION "${description}" PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_BUCKET_SORT_PACKAGE_NAME bucket-sort)
set(CPACK_RPM_BUCKET_SORT_PACKAGE_NAME bucket-sort)
set(bucket_sort_synopsis "sort generated integers with an OpenMP bucket sort, and time it")
set(bucket_sort_description
    "bucket_sort generates a list of integers, sorts it with a bucket sort whose
buckets an OpenMP team of threads insertion-sorts concurrently, and reports
every sorted value with the processor time that sorting and printing took.
bucket_sort-scaling runs it over a grid of counts and thread counts and
charts the times.")
bucket_sort_describe(bucket_sort "${bucket_sort_synopsis}" "${bucket_sort_description}")
# The scaling study is a Python script that draws its chart with gnuplot.
set(CPACK_DEBIAN_BUCKET_SORT_PACKAGE_RECOMMENDS "python3, gnuplot-nox | gnuplot")

set(CPACK_DEBIAN_BUCKET_SORT_MPI_PACKAGE_NAME bucket-sort-mpi)
set(CPACK_RPM_BUCKET_SORT_MPI_PACKAGE_NAME bucket-sort-mpi)
bucket_sort_describe(bucket_sort_mpi
  "sort generated integers with a bucket sort spread over an MPI job"
  "bucket_sort_mpi is bucket_sort spread over the processes of an Open MPI job
started with mpirun: each process insertion-sorts its own range of buckets
with an OpenMP team, and the job prints the report of bucket_sort.")
# Jobs are started with mpirun, which the library's package does not bring. On Red Hat-family
# systems one package, openmpi, holds the library and mpirun, so the library's soname, which
# rpmbuild finds, brings both.
# bucket-sort-mpi's page sends its reader to bucket_sort(1) and to the README and measurements,
# which bucket-sort holds: it depends on bucket-sort of the same version and release, as a
# package split from one source does (Debian's ${binary:Version}, Fedora's
# %{name}%{?_isa} = %{version}-%{release}), rather than carrying a second copy of them.
set(package_release "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_BUCKET_SORT_MPI_PACKAGE_DEPENDS "bucket-sort (= ${package_release}), openmpi-bin")
set(CPACK_RPM_BUCKET_SORT_MPI_PACKAGE_REQUIRES "bucket-sort%{?_isa} = ${package_release}")

# The module file for Lmod and Environment Modules, P/share/modulefiles/bucket-sort/VERSION, in
# Tcl, which both read, with bucket-sort's Summary and description as its whatis line and help.
# It names the prefix it is installed under, so it is written at install time
# (cmake --install --prefix P), by a script that this configure fills in.
set(module_summary "${CPACK_RPM_BUCKET_SORT_PACKAGE_SUMMARY}")
set(module_description "${bucket_sort_description}")
if(TARGET bucket_sort_mpi)
  set(module_programs "bucket_sort, bucket_sort-scaling and bucket_sort_mpi")
else()
  set(module_programs "bucket_sort and bucket_sort-scaling")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/install_module.cmake.in
               ${PROJECT_BINARY_DIR}/packaging/install_module.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/packaging/install_module.cmake COMPONENT environment_module)

include(CPack)
