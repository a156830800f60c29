# Debian packages of the programs, one per install component, made by CPack's
# DEB generator, each with its -dbgsym package. `make packages`
# (scripts/packages) builds them for amd64 and arm64 into build/packages. The
# version is the project's; a package is one debian_package() call below.
set(PACKAGE_MAINTAINER "Korvane tools team <tools@korvane.example>")

# SOURCE_DATE_EPOCH, PACKAGE_DATE (cmake/source-date.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/source-date.cmake)
# The prefix the packages install under; the manual pages name their paths
# from the prefix they are installed with (docs/man).
set(PACKAGE_PREFIX /usr)

# The changelog holds an entry per version, newest first; the newest must be
# this version's, and its date is SOURCE_DATE_EPOCH's.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog.in changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^@PACKAGE@ \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in: the first entry is not version ${PROJECT_VERSION}")
endif()

set(PACKAGES "")

# debian_package(name SECTION section [RECOMMENDS packages])
# A package of the install component `name`: its control fields, and the
# copyright and changelog Debian asks of every package. Its description is
# packaging/<name>.description: the summary on the first line, then the
# long description, lines of at most 80 columns. (Read from a file, the
# text keeps its semicolons, which a CMake argument would split at.)
function(debian_package name)
  cmake_parse_arguments(P "" "SECTION;RECOMMENDS" "" ${ARGN})
  string(TOUPPER ${name} upper)
  set(description_file ${PROJECT_SOURCE_DIR}/packaging/${name}.description)
  file(READ ${description_file} description)
  string(STRIP "${description}" description)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${description_file})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${P_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${description}" PARENT_SCOPE)
  if(P_RECOMMENDS)
    set(CPACK_DEBIAN_${upper}_PACKAGE_RECOMMENDS ${P_RECOMMENDS} PARENT_SCOPE)
  endif()

  set(PACKAGE ${name})
  set(MAINTAINER "${PACKAGE_MAINTAINER}")
  set(doc ${CMAKE_BINARY_DIR}/share/doc/${name})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${doc}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc}/changelog.gz
    COMMAND gzip -9 -n -f -k ${doc}/changelog
    DEPENDS ${doc}/changelog)
  add_custom_target(changelog-${name} ALL DEPENDS ${doc}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${name})
  set(PACKAGES ${PACKAGES} ${name} PARENT_SCOPE)
endfunction()

if(BUILD_WEBPULL)
  debian_package(webpull SECTION web RECOMMENDS ca-certificates)
endif()
debian_package(flashvet SECTION admin)
if(TARGET flashsign)
  debian_package(flashsign SECTION devel)
endif()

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
# The debug symbols are split off with the binutils of the target
# (CMAKE_OBJCOPY and CMAKE_READELF are the cross tools in a cross build).
set(PACKAGE_CONFIG ${CMAKE_BINARY_DIR}/CPackEnvironment.cmake)
file(CONFIGURE OUTPUT ${PACKAGE_CONFIG} CONTENT [[
set(ENV{DEB_HOST_ARCH} "@CPACK_DEBIAN_PACKAGE_ARCHITECTURE@")
set(ENV{DPKG_ADMINDIR} "@PACKAGE_DPKG_ADMINDIR@")
set(ENV{SOURCE_DATE_EPOCH} "@SOURCE_DATE_EPOCH@")
set(CPACK_OBJCOPY_EXECUTABLE "@CMAKE_OBJCOPY@")
set(CPACK_READELF_EXECUTABLE "@CMAKE_READELF@")
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PACKAGE_CONFIG})
# What the tests of the packages and manual pages need to know of this build.
string(JOIN "\", \"" PACKAGES_JSON ${PACKAGES})
if(SANITIZE OR FUZZ)
  set(SANITIZED_JSON true)
else()
  set(SANITIZED_JSON false)
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/settings.json CONTENT [[{
  "version": "@PROJECT_VERSION@",
  "architecture": "@CPACK_DEBIAN_PACKAGE_ARCHITECTURE@",
  "packages": ["@PACKAGES_JSON@"],
  "source_date_epoch": @SOURCE_DATE_EPOCH@,
  "dpkg_admindir": "@PACKAGE_DPKG_ADMINDIR@",
  "flashvet_key_dir": "@FLASHVET_KEY_DIR@",
  "flashvet_model_file": "@FLASHVET_MODEL_FILE@",
  "flashvet_header_file_length": "@FLASHVET_HEADER_FILE_LENGTH@",
  "package_prefix": "@PACKAGE_PREFIX@",
  "install_prefix": "@CMAKE_INSTALL_PREFIX@",
  "sanitized": @SANITIZED_JSON@,
  "webpull_system_ca_glob": "@WEBPULL_SYSTEM_CA_GLOB@"
}
]] @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${PACKAGE_PREFIX})
# CPack strips what it splits into the -dbgsym packages itself.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-finish.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs whose interface is their command line and output: any
# architecture's package satisfies a dependency on them.
set(CPACK_DEBIAN_PACKAGE_MULTIARCH foreign)

include(CPack)
