# SPDX-License-Identifier: MIT
# `uninstall`: undoes `cmake --install` of this build tree. Included before
# the first install() rule, so that its install script runs first: it notes
# which of the install's destination directories do not exist yet, so that
# the uninstall later removes those (when empty) and no directory that was
# there before, such as the base system's /usr/local/sbin.
#
# INSTALL_DIRS lists the destinations of every install() rule, relative to
# the prefix or absolute; a rule with a new destination adds it here
# (scripts/check-install finds a directory the uninstall left behind).
set(INSTALL_DIRS
  ${CMAKE_INSTALL_SBINDIR}
  ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_LIBDIR}/cmake/libsdp
  ${CMAKE_INSTALL_INCLUDEDIR}
  ${CMAKE_INSTALL_MANDIR}/man3
  ${CMAKE_INSTALL_MANDIR}/man8
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  ${CMAKE_INSTALL_DOCDIR}/examples/init.d
  ${CMAKE_INSTALL_DOCDIR}/examples/logrotate.d
  ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
set(INSTALL_CREATED_DIRS ${PROJECT_BINARY_DIR}/install_created_dirs.txt)

configure_file(${CMAKE_CURRENT_LIST_DIR}/install-dirs.cmake.in
  ${PROJECT_BINARY_DIR}/cmake_install_dirs.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/cmake_install_dirs.cmake ALL_COMPONENTS)

configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake.in
  ${PROJECT_BINARY_DIR}/cmake_uninstall.cmake @ONLY)
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P ${PROJECT_BINARY_DIR}/cmake_uninstall.cmake
  COMMENT "Removing the installed files"
  VERBATIM)
