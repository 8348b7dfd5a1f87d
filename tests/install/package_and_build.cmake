# Makes the Debian package of the build with cpack, checks its control fields
# and its file list, unpacks it into a scratch root and builds and runs the
# consumer app against what it holds.
include(${CMAKE_CURRENT_LIST_DIR}/consumer_checks.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
find_program(DPKG_DEB dpkg-deb REQUIRED)

run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package)
file(GLOB debs ${WORK_DIR}/package/nuvari_*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one nuvari_*.deb, found: ${debs}")
endif()

run(${DPKG_DEB} --field ${debs} Package Version Depends)
set(fields "${last_output}")
message(STATUS "control fields:\n${fields}")
foreach(expected "Package: nuvari" "Version: ${VERSION}"
    # what building against the headers, static library and CMake package needs
    "libsqlite3-dev" "zlib1g-dev" "libcurl4-openssl-dev" "libssl-dev" "libplist-dev" "pkg-config"
    # what the shared library needs at run time (found by dpkg-shlibdeps)
    "libc6" "libstdc\\+\\+6" "libsqlite3-0" "libcurl4" "libplist")
  if(NOT fields MATCHES "${expected}")
    message(FATAL_ERROR "control fields lack ${expected}:\n${fields}")
  endif()
endforeach()

run(${DPKG_DEB} --contents ${debs})
set(contents "${last_output}")
foreach(path usr/lib/libnuvari.a usr/lib/libnuvari.so.${VERSION} "usr/lib/libnuvari.so.[0-9]+ ->"
    "usr/lib/libnuvari.so ->" usr/include/nuvari/nuvari.h usr/include/nuvari/nuvari_c.h usr/include/nuvari/config.h
    usr/lib/cmake/Nuvari/NuvariConfig.cmake usr/lib/cmake/Nuvari/NuvariConfigVersion.cmake
    usr/lib/cmake/Nuvari/NuvariTargets.cmake usr/lib/pkgconfig/nuvari.pc)
  if(NOT contents MATCHES "\\./${path}")
    message(FATAL_ERROR "the package lacks ${path}:\n${contents}")
  endif()
endforeach()
# Nothing but the library's own files, all under /usr.
string(REGEX MATCHALL "\\./[^ \n]*" paths "${contents}")
foreach(path ${paths})
  if(NOT path MATCHES "^\\./(usr/?|usr/(lib|include)(/.*)?)?$")
    message(FATAL_ERROR "unexpected file in the package: ${path}")
  endif()
endforeach()

run(${DPKG_DEB} --extract ${debs} ${WORK_DIR}/root)
build_and_run_consumer(${WORK_DIR}/root/usr ${WORK_DIR})
