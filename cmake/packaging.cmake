# The Debian package, built by `cpack` in a build directory (scripts/package
# makes one per architecture): korvo_<version>_<arch>.deb with the daemon in
# /usr/bin, /etc/korvo as conffiles, korvo.service enabled and started by the
# maintainer scripts in dist/debian, Depends computed by dpkg-shlibdeps.

# The Debian version from the git description: v1.2.3 gives 1.2.3, three
# commits later 1.2.3+3.gabcdef0; with no tag yet, 0.0.0+<commits>.g<hash>.
# A modified tree adds ".dirty".
set(_deb_version "0.0.0")
if(KORVO_VERSION MATCHES "^v?([0-9]+\\.[0-9A-Za-z.]*)(-([0-9]+)-(g[0-9a-f]+))?(-dirty)?$")
  set(_deb_version "${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_2)
    string(APPEND _deb_version "+${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
  endif()
  set(_dirty "${CMAKE_MATCH_5}")
elseif(KORVO_VERSION MATCHES "^([0-9a-f]+)(-dirty)?$" AND GIT_FOUND)
  set(_dirty "${CMAKE_MATCH_2}")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(SUBSTRING "${KORVO_COMMIT}" 0 7 _short)
  set(_deb_version "0.0.0+${_commits}.g${_short}")
endif()
if(_dirty)
  string(APPEND _deb_version ".dirty")
endif()
set(KORVO_DEB_VERSION "${_deb_version}")

if(NOT KORVO_DEB_ARCH)
  # The toolchain files name their architecture; a native build asks dpkg.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KORVO_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# /usr/share/doc/korvo: README.md, copyright and changelog.gz. The changelog is
# dist/changelog, with an entry for this snapshot on top when the version is
# not one of its releases (as `gbp dch --snapshot` would add).
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/korvo)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/changelog)
file(READ ${CMAKE_SOURCE_DIR}/dist/changelog _changelog)
string(FIND "${_changelog}" "korvo (${KORVO_DEB_VERSION}) " _at)
if(NOT _at EQUAL 0)
  set(_date "Thu, 01 Jan 1970 00:00:00 +0000")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  string(PREPEND _changelog
         "korvo (${KORVO_DEB_VERSION}) UNRELEASED; urgency=medium\n\n"
         "  * Development snapshot of commit ${KORVO_COMMIT}.\n\n"
         " -- Korvo developers <korvo@example.org>  ${_date}\n\n")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/deb/changelog "${_changelog}")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/deb/changelog)
install(FILES ${CMAKE_BINARY_DIR}/deb/changelog.gz dist/copyright DESTINATION ${_doc})

# The manual page, compressed as Debian keeps them.
configure_file(dist/korvo.1 ${CMAKE_BINARY_DIR}/deb/korvo.1 COPYONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/deb/korvo.1)
install(FILES ${CMAKE_BINARY_DIR}/deb/korvo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Every regular file under /etc/korvo is a conffile, so an upgrade keeps the
# administrator's edits (the plugin links are not files of their own).
set(_conffiles "")
file(GLOB_RECURSE _etc LIST_DIRECTORIES false RELATIVE ${CMAKE_SOURCE_DIR}/examples
     ${CMAKE_SOURCE_DIR}/examples/checks/* ${CMAKE_SOURCE_DIR}/examples/notifiers/*)
list(SORT _etc)
foreach(_f config.ini ${_etc})
  string(APPEND _conffiles "${KORVO_CONFIG_DIR}/${_f}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles "${_conffiles}")
foreach(_script postinst prerm postrm)
  configure_file(dist/debian/${_script} ${CMAKE_BINARY_DIR}/deb/${_script} COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvo)
set(CPACK_PACKAGE_VERSION ${KORVO_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvo developers <korvo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small host-monitoring daemon for Nagios-style plugins")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korvo runs one check per INI file through /bin/sh whenever it falls due,
under a time limit, records the plugin's exit code as the check's status,
runs notifiers when the status changes, keeps its check table in a JSON
state file across restarts and serves it as JSON over HTTP. One C++ process
with one event loop, meant for machines down to small 32-bit ARM boards.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORVO_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "monitoring-plugins-basic, curl")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/deb/conffiles ${CMAKE_BINARY_DIR}/deb/postinst
    ${CMAKE_BINARY_DIR}/deb/prerm ${CMAKE_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
