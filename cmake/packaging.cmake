# Debian packages of the two programs, one per component, made by CPack's DEB
# generator: webpull (program, TLS plugin, manual page) and flashvet
# (program, manual page). `make packages` (scripts/packages) builds them for
# amd64 and arm64 into build/packages. The version is the project's.
set(PACKAGE_MAINTAINER "Korvane tools team <tools@korvane.example>")

set(components flashvet)
if(BUILD_WEBPULL)
  list(PREPEND components webpull)
endif()

# The files Debian asks of every package: copyright and changelog.
foreach(package ${components})
  set(PACKAGE ${package})
  set(MAINTAINER "${PACKAGE_MAINTAINER}")
  set(PLUGIN_NOTE "")
  if(package STREQUAL "webpull")
    set(PLUGIN_NOTE ", the TLS plugin")
  endif()
  set(doc ${CMAKE_BINARY_DIR}/share/doc/${package})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${doc}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.gz
    COMMAND gzip -9 -n -f -k ${doc}/changelog
    DEPENDS ${doc}/changelog)
  add_custom_target(changelog-${package} ALL DEPENDS ${doc}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
endforeach()

if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  # dpkg-shlibdeps reads aarch64 objects with the cross objdump and finds
  # the packages that provide their libraries in the sysroot's own dpkg
  # database (scripts/arm64-sysroot), never the host's.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_SYSROOT}/lib/aarch64-linux-gnu ${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu)
  set(PACKAGE_DPKG_ADMINDIR ${CMAKE_SYSROOT}/var/lib/dpkg)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PACKAGE_DPKG_ADMINDIR /var/lib/dpkg)
endif()
set(PACKAGE_CONFIG ${CMAKE_BINARY_DIR}/CPackEnvironment.cmake)
file(CONFIGURE OUTPUT ${PACKAGE_CONFIG} CONTENT [[
set(ENV{DEB_HOST_ARCH} "@CPACK_DEBIAN_PACKAGE_ARCHITECTURE@")
set(ENV{DPKG_ADMINDIR} "@PACKAGE_DPKG_ADMINDIR@")
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PACKAGE_CONFIG})
# What the tests of the packages and manual pages need to know of this build.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/settings.json CONTENT [[{
  "version": "@PROJECT_VERSION@",
  "architecture": "@CPACK_DEBIAN_PACKAGE_ARCHITECTURE@",
  "dpkg_admindir": "@PACKAGE_DPKG_ADMINDIR@",
  "flashvet_key_dir": "@FLASHVET_KEY_DIR@",
  "flashvet_model_file": "@FLASHVET_MODEL_FILE@",
  "webpull_system_ca_glob": "@WEBPULL_SYSTEM_CA_GLOB@"
}
]] @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_WEBPULL_PACKAGE_NAME webpull)
set(CPACK_DEBIAN_WEBPULL_PACKAGE_SECTION web)
set(CPACK_DEBIAN_WEBPULL_DESCRIPTION "small HTTP and HTTPS downloader
webpull downloads URLs one after the other over HTTP or HTTPS into files or
standard output: redirects, resume with a byte range, POST of a form body,
credentials, a proxy from the environment, certificate checks against CA
files and a one-line progress meter. Its TLS support is a plugin, loaded
only when an HTTPS URL needs it.")
set(CPACK_DEBIAN_FLASHVET_PACKAGE_NAME flashvet)
set(CPACK_DEBIAN_FLASHVET_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FLASHVET_DESCRIPTION "firmware image verifier
flashvet decides whether a firmware image, given as a header file, a flash
partition and a signature file, is authentic and meant for this device: it
checks the magic, the device model, a CRC-32 and an RSA/SHA-256 signature.
It only reads; its verdict is its exit status.")

include(CPack)
