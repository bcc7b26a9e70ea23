# Install rules and Debian packages (`cpack -G DEB` in the build directory):
# `corvex`, the command line with its man page, bash completion and samples,
# and, when the window is built, `corvex-gui`, which depends on it. Each front
# end is its own install component, so the command line's package pulls in no
# GUI library.
include(GNUInstallDirs)

set(CORVEX_MAINTAINER "Corvex developers <corvex@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

# The man pages need scdoc, and the packages need the man pages. A plain
# configure builds them when scdoc is there; packaging and CI ask for them
# (ON) and so make a missing scdoc an error instead of a quiet gap.
set(CORVEX_MAN_PAGES AUTO CACHE STRING
    "Man pages and Debian packages: AUTO (when scdoc is found), ON (required) or OFF")
set_property(CACHE CORVEX_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
set(CORVEX_WITH_MAN_PAGES OFF)
if(NOT CORVEX_MAN_PAGES STREQUAL "OFF")
  find_program(CORVEX_SCDOC scdoc)
  if(CORVEX_SCDOC)
    set(CORVEX_WITH_MAN_PAGES ON)
  elseif(CORVEX_MAN_PAGES STREQUAL "AUTO")
    message(STATUS "scdoc not found: no man pages or Debian packages "
                   "(bash scripts/setup.sh installs it)")
  else()
    message(FATAL_ERROR "CORVEX_MAN_PAGES=ON needs scdoc (bash scripts/setup.sh installs it)")
  endif()
endif()

set(CORVEX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CORVEX_MAN_DIR ${CMAKE_BINARY_DIR}/man)
# Fixed by the last commit when there is one, so rebuilt pages and packages
# carry the same dates.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CORVEX_SOURCE_DATE $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE CORVEX_SOURCE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endif()
if(NOT CORVEX_SOURCE_DATE MATCHES "^[0-9]+$")
  # Outside a git checkout: the time of configuring.
  string(TIMESTAMP CORVEX_SOURCE_DATE "%s" UTC)
endif()

# NAME.1 and NAME.1.gz in build/man from SOURCE (scdoc); the page is
# installed gzipped for COMPONENT.
function(corvex_man_page name source component)
  if(NOT CORVEX_WITH_MAN_PAGES)
    return()
  endif()
  set(page ${CORVEX_MAN_DIR}/${name}.1)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVEX_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CORVEX_SOURCE_DATE}
            sh -c "\"$0\" < \"$1\" > \"$2\" && gzip -9n -c \"$2\" > \"$2.gz\""
            ${CORVEX_SCDOC} ${source} ${page}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# The copyright file and a one-entry changelog every package's doc folder needs.
function(corvex_package_docs package component)
  set(CORVEX_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVEX_MAINTAINER})
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${CORVEX_SOURCE_DATE}")
  string(TIMESTAMP CORVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(dir ${CMAKE_BINARY_DIR}/doc/${package})
  configure_file(${CORVEX_PACKAGING_DIR}/changelog.in ${dir}/changelog @ONLY)
  add_custom_command(OUTPUT ${dir}/changelog.gz
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$0.gz\"" ${dir}/changelog
    DEPENDS ${dir}/changelog
    VERBATIM)
  add_custom_target(${package}_changelog ALL DEPENDS ${dir}/changelog.gz)
  install(FILES ${CORVEX_PACKAGING_DIR}/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# The command line. Its global offset table read-only after start-up, as
# Debian's hardening asks of packaged programs.
target_link_options(corvex PRIVATE -Wl,-z,relro,-z,now)
install(TARGETS corvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
corvex_man_page(corvex ${CMAKE_SOURCE_DIR}/cli/corvex.1.scd cli)
install(FILES ${CMAKE_SOURCE_DIR}/cli/corvex.bash RENAME corvex
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
corvex_package_docs(corvex cli)
# Every document the README and the man page point to: the README itself,
# the formats and schemas scripts read, the benchmark and salvage notes.
file(GLOB CORVEX_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.json)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CORVEX_DOCS}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvex COMPONENT cli)

# The sample tables, written by corvex_samples at build time.
set(CORVEX_EXAMPLES_DIR ${CMAKE_BINARY_DIR}/examples)
add_custom_command(OUTPUT ${CORVEX_EXAMPLES_DIR}/samples.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CORVEX_EXAMPLES_DIR}/samples
  COMMAND corvex_samples ${CORVEX_EXAMPLES_DIR}/samples > /dev/null
  COMMAND ${CMAKE_COMMAND} -E touch ${CORVEX_EXAMPLES_DIR}/samples.stamp
  DEPENDS corvex_samples)
add_custom_target(corvex_examples ALL DEPENDS ${CORVEX_EXAMPLES_DIR}/samples.stamp)
install(DIRECTORY ${CORVEX_EXAMPLES_DIR}/samples
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvex/examples COMPONENT cli)
install(FILES ${CMAKE_SOURCE_DIR}/samples/passwords.txt
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvex/examples COMPONENT cli)

set(CORVEX_COMPONENTS cli)
if(TARGET corvex-gui)
  list(APPEND CORVEX_COMPONENTS gui)
  target_link_options(corvex-gui PRIVATE -Wl,-z,relro,-z,now)
  install(TARGETS corvex-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
  install(FILES ${CORVEX_PACKAGING_DIR}/corvex-gui.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
  install(FILES ${CORVEX_PACKAGING_DIR}/corvex-gui.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
  corvex_man_page(corvex-gui ${CORVEX_PACKAGING_DIR}/corvex-gui.1.scd gui)
  corvex_package_docs(corvex-gui gui)
endif()

if(CORVEX_BUILD_TESTS)
  add_test(NAME man_options
    COMMAND ${CORVEX_PACKAGING_DIR}/man_options_test.sh $<TARGET_FILE:corvex>
            ${CMAKE_SOURCE_DIR}/cli/corvex.1.scd)
  add_test(NAME man_examples
    COMMAND ${CORVEX_PACKAGING_DIR}/man_examples_test.sh $<TARGET_FILE:corvex>
            $<TARGET_FILE:corvex_samples> ${CMAKE_SOURCE_DIR}/samples/passwords.txt
            ${CMAKE_SOURCE_DIR}/cli/corvex.1.scd)
  add_test(NAME bash_completion
    COMMAND ${CORVEX_PACKAGING_DIR}/completion_test.sh $<TARGET_FILE:corvex>
            ${CMAKE_SOURCE_DIR}/cli/corvex.bash)
  set(pages ${CORVEX_MAN_DIR}/corvex.1)
  if(TARGET corvex-gui)
    list(APPEND pages ${CORVEX_MAN_DIR}/corvex-gui.1)
  endif()
  if(CORVEX_WITH_MAN_PAGES)
    add_test(NAME man_render COMMAND ${CORVEX_PACKAGING_DIR}/man_render_test.sh ${pages})
  endif()
endif()

if(NOT CORVEX_WITH_MAN_PAGES)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${CORVEX_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVEX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME corvex)
set(CPACK_DEBIAN_CLI_DESCRIPTION
  "check and repair Ovindrale table and memo files
corvex checks the table files (.kvf) and memo files (.KVB) of the Ovindrale
database engine without the engine: headers, records, counters and memo
blocks, encrypted tables with their password. It writes a plain-text log and
lists every table with its verdict; corvex fix repairs the tables that need
it, offering a backup copy of each file first.")
set(CPACK_DEBIAN_GUI_PACKAGE_NAME corvex-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "corvex (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GUI_DESCRIPTION
  "window for checking and repairing Ovindrale tables
corvex-gui is a wizard window over the check and fix of corvex: choose the
directory of the tables and the options, see each table's verdict, answer the
password and backup questions in dialogs, fix the selected tables and view
the log.")
include(CPack)
