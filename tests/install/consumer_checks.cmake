# Shared steps of the install tests: run a command and fail on error, and
# build and run the consumer app (C++ static and shared, C shared, and a C
# program built with the pkg-config file) against an installed tree.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# `prefix`: the installed tree (holding include/ and lib/); `work`: a scratch
# directory for the builds.
function(build_and_run_consumer prefix work)
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${work}/app -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix})
  run(${CMAKE_COMMAND} --build ${work}/app)
  run(${work}/app/app_static)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${work}/app/app_shared)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${work}/app/app_c)

  find_program(PKG_CONFIG pkg-config REQUIRED)
  find_program(CC_PROGRAM NAMES cc gcc REQUIRED)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig ${PKG_CONFIG} --cflags --libs nuvari)
  if(NOT last_output MATCHES "-lnuvari")
    message(FATAL_ERROR "pkg-config gave: ${last_output}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${last_output}")
  run(${CC_PROGRAM} -std=c11 -Wall -Wextra -pedantic -Werror ${CONSUMER_DIR}/main.c ${flags} -o ${work}/app_c_pkgconfig)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${work}/app_c_pkgconfig)
endfunction()
