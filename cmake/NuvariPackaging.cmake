# `cpack -G DEB` in a build directory (the release build for a real package)
# makes nuvari_<version>_<arch>.deb: the shared and static libraries, the
# headers, the CMake package and the pkg-config file under /usr. The runtime
# dependencies come from dpkg-shlibdeps; the -dev packages are what the
# headers, the static library and the CMake package need to build an app.
set(CPACK_PACKAGE_NAME nuvari)
set(CPACK_PACKAGE_VENDOR "Nuvari")
set(CPACK_PACKAGE_CONTACT "Nuvari developers <dev@nuvari.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "In-app measurement library (C++ and C interfaces)")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Reports installs, sessions, in-app events and revenue to a measurement service and hands its\n"
  "answers back to the app. This package holds the shared and static libraries, the C++ and C\n"
  "headers, the CMake package (find_package(Nuvari)) and the pkg-config file (nuvari).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libsqlite3-dev, zlib1g-dev, libcurl4-openssl-dev | libcurl-dev, libssl-dev, libplist-dev, pkg-config")

include(CPack)
