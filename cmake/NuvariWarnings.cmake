function(nuvari_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wshadow-uncaptured-local)
  else()
    # GCC 12 reports -Wrestrict falsely for string concatenation at -O3.
    target_compile_options(${target} PRIVATE -Wshadow=local -Wno-restrict)
  endif()
  if(NUVARI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
