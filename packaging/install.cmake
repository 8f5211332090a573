# Installing and packaging: the three programs, a manual page for each made
# from its own -h, bash and zsh completions, the relay's systemd service, and
# the Debian packages qel-host (with qel) and qel-relayd (cpack -G DEB).
include(GNUInstallDirs)
set(packaging ${CMAKE_CURRENT_LIST_DIR})

# Manual pages, remade whenever a program changes, so they say what -h says;
# installed compressed as Debian's are (-n: no name or time inside, so the
# same page gives the same bytes).
string(TIMESTAMP QEL_MAN_DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH when it is set
set(man_pages "")
foreach(page qel-host.1 qel.1 qel-relayd.8)
  string(REGEX REPLACE "\\.[0-9]$" "" program ${page})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh ${packaging}/man/make_page.sh $<TARGET_FILE:${program}> ${packaging}/man/${page}.in
      ${CMAKE_BINARY_DIR}/man/${page} ${QEL_VERSION} ${QEL_MAN_DATE}
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${program} ${packaging}/man/${page}.in ${packaging}/man/make_page.sh ${packaging}/man/usage_to_roff.awk
    COMMENT "Making the manual page ${page}" VERBATIM)
  list(APPEND man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})

# Component "host": qel-host and qel; component "relayd": qel-relayd and its service.
install(TARGETS qel-host qel DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
install(FILES ${CMAKE_BINARY_DIR}/man/qel-host.1.gz ${CMAKE_BINARY_DIR}/man/qel.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
install(TARGETS qel-relayd DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relayd)
install(FILES ${CMAKE_BINARY_DIR}/man/qel-relayd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT relayd)

foreach(program qel-host qel qel-relayd)
  set(component host)
  if(program STREQUAL "qel-relayd")
    set(component relayd)
  endif()
  install(FILES ${packaging}/completions/${program}.bash RENAME ${program}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ${component})
  # Where zsh looks depends on the prefix, known only when installing (cpack
  # installs into /usr): Debian's zsh reads packaged completions from
  # vendor-completions, and /usr/local/share/zsh/site-functions for the rest.
  string(CONFIGURE [[
    set(zsh_dir share/zsh/site-functions)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(zsh_dir share/zsh/vendor-completions)
    endif()
    file(INSTALL "@packaging@/completions/_@program@" DESTINATION "${CMAKE_INSTALL_PREFIX}/${zsh_dir}")
  ]] zsh_install @ONLY)
  install(CODE "${zsh_install}" COMPONENT ${component})
endforeach()

# The service names the program where this install puts it.
string(CONFIGURE [[
  set(bindir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
  set(unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/qel-relayd.service")
  message(STATUS "Installing: $ENV{DESTDIR}${unit}")
  configure_file("@packaging@/systemd/qel-relayd.service.in" "$ENV{DESTDIR}${unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
]] unit_install @ONLY)
install(CODE "${unit_install}" COMPONENT relayd)

# Debian packages, one a component: cpack -G DEB in the build folder.
if(QEL_VERSION MATCHES "^[0-9]")
  set(CPACK_PACKAGE_VERSION ${QEL_VERSION})
else()
  set(CPACK_PACKAGE_VERSION "0~${QEL_VERSION}")  # A Debian version starts with a digit.
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-host)
set(CPACK_PACKAGE_CONTACT "qel-host developers <dev@qel-host.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installs into DESTDIR with the real prefix, so the prefix-dependent steps above see /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL host relayd)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # dpkg-shlibdeps names the libraries' packages
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_HOST_PACKAGE_NAME qel-host)
# qel-host and qel open libcurl, libcrypto and the image codecs on first use,
# so dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS
  "libcurl4, libssl3, libpng16-16, libjpeg62-turbo, libwebp7, libgif7, libstb0")
# The description's later lines: cpack indents them.
set(CPACK_COMPONENT_HOST_DESCRIPTION "lends this computer to a remote AI coding agent
qel-host pairs a folder with a remote agent through a relay and carries out
the agent's operations there under a permission mode; qel is the agent's
command.")
set(CPACK_DEBIAN_RELAYD_PACKAGE_NAME qel-relayd)
set(CPACK_COMPONENT_RELAYD_DESCRIPTION "the relay where qel-host and the agent's qel meet
qel-relayd serves the relay protocol with its state in one SQLite file, and
comes with a systemd service confined to its state folder.")
set(CPACK_DEBIAN_RELAYD_PACKAGE_CONTROL_EXTRA
  ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
set(CPACK_DEBIAN_RELAYD_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Tests of the install and the packages: scripts that install into temporary
# prefixes (exit 77: skipped for want of a tool or of root).
if(BUILD_TESTING)
  set(install_tests
    Install.Files installed_files
    Install.ManPages man_pages
    Install.BashCompletion bash_completion
    Install.ZshCompletion zsh_completion)
  # The packages of a sanitized build would need the sanitizers' libraries.
  if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
    list(APPEND install_tests Packages.DebianRoot debian_packages)
  endif()
  while(install_tests)
    list(POP_FRONT install_tests name script)
    add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/${script}_test.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS install)
  endwhile()
  if(TEST Packages.DebianRoot)
    # The first run makes the Debian root with debootstrap (about two minutes).
    set_tests_properties(Packages.DebianRoot PROPERTIES TIMEOUT 900 LABELS "install;packages")
  endif()
endif()
