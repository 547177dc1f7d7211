# Debian packages by CPack (`cmake --build BUILD --target package`, or `make package`):
#   lunaro          the desktop program, its desktop entry, icons and AppStream metainfo
#   lunaro-service  the companion service as a hardened systemd unit with its own account
# The host's own install rules land in the `host` component (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME
# set around add_subdirectory); everything else a Debian package needs is declared here.

include(GNUInstallDirs)

set(LUNARO_MAINTAINER "${LUNARO_MAKER} <maintainers@lunaro.invalid>" CACHE STRING
    "Maintainer of the Debian packages: a name and an email address")

find_program(GZIP gzip REQUIRED)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(LUNARO_DEB_SOURCE lunaro)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/copyright.in ${packaging_out}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${packaging_out}/changelog @ONLY)

# Debian wants documentation and manual pages compressed at the highest level, without a
# timestamp, so that a rebuild gives the same bytes.
set(gzipped "")
function(lunaro_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "${GZIP} -9n < \"$1\" > \"$2\"" sh ${input} ${output}
    DEPENDS ${input} VERBATIM)
  set(gzipped ${gzipped} ${output} PARENT_SCOPE)
endfunction()

lunaro_gzip(${packaging_out}/changelog ${packaging_out}/changelog.gz)

# $1: component, $2: package name, $3: its manual page (configured), $4: section
function(lunaro_package_docs component package page section)
  install(FILES ${packaging_out}/copyright ${packaging_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  get_filename_component(name ${page} NAME)
  configure_file(${page} ${packaging_out}/${name} @ONLY)
  lunaro_gzip(${packaging_out}/${name} ${packaging_out}/${name}.gz)
  set(gzipped ${gzipped} PARENT_SCOPE)
  install(FILES ${packaging_out}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endfunction()

set(components "")
if(TARGET lunaro)
  list(APPEND components host)
  lunaro_package_docs(host lunaro ${PROJECT_SOURCE_DIR}/src-host/packaging/lunaro.1 1)
endif()
if(TARGET lunaro-service)
  list(APPEND components service)
  set(service_packaging ${PROJECT_SOURCE_DIR}/service/packaging)
  install(TARGETS lunaro-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
  install(FILES ${service_packaging}/lunaro-service.service DESTINATION /lib/systemd/system COMPONENT service)
  install(FILES ${service_packaging}/lunaro-service.default DESTINATION /etc/default
          RENAME lunaro-service COMPONENT service)
  lunaro_package_docs(service lunaro-service ${service_packaging}/lunaro-service.8 8)
  # Browser mode serves the same interface the desktop program embeds.
  if(TARGET lunaro_interface)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/dist/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lunaro-service/web
            COMPONENT service)
  endif()
endif()
add_custom_target(lunaro_package_files ALL DEPENDS ${gzipped})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lunaro)
set(CPACK_PACKAGE_VENDOR "${LUNARO_MAKER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package's description below starts with its own synopsis; CPack would put the
# project's description in front of both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUNARO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME lunaro)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_HOST_DESCRIPTION "personal night log for a sleep medication
Lunaro keeps one record per night: when the medication was taken, when
sleep began, the wake-ups of the night and the final wake-up, with a note.
The records live on the operator's Lunaro service (package lunaro-service);
the program signs in to it through the system browser.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME lunaro-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/service/packaging/postinst
    ${PROJECT_SOURCE_DIR}/service/packaging/prerm
    ${PROJECT_SOURCE_DIR}/service/packaging/postrm
    ${PROJECT_SOURCE_DIR}/service/packaging/conffiles)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "companion service of the Lunaro night log
The records API (SQLite), an OpenID Connect identity provider with the
device-authorization sign-in, and browser mode, which serves the Lunaro
interface to ordinary browsers. Runs as the systemd unit lunaro-service
under its own account, with its data in /var/lib/lunaro-service.")

include(CPack)
