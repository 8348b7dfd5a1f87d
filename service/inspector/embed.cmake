# Writes a C++ source holding the inspector's files, so that the program
# serves them without reading anything at run time. Run as
#   cmake -DOUTPUT=file.cpp -DASSETS="index.html;a.css;a.js" -DBASE=dir -P embed.cmake
# where each path is relative to BASE and "index.html" is served as the page.
set(body "")
set(table "")
set(i 0)
list(LENGTH ASSETS count)
while(i LESS count)
  list(GET ASSETS ${i} path)
  if(path MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(path MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(path MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type for ${path}")
  endif()
  file(READ "${BASE}/${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(n ${i})
  string(APPEND body "const unsigned char kAsset${n}[] = {\n${bytes}0};\n")
  if(path STREQUAL "index.html")
    set(served "")
  else()
    set(served "${path}")
  endif()
  string(APPEND table "      {\"${served}\", \"${type}\", kAsset${n}, ${size}},\n")
  math(EXPR i "${i} + 1")
endwhile()
file(WRITE "${OUTPUT}.tmp"
"// Generated from service/inspector/ by embed.cmake; do not edit.\n"
"#include \"inspector.h\"\n\n"
"namespace nuvari::service {\n\nnamespace {\n${body}}  // namespace\n\n"
"const std::vector<InspectorAsset>& inspectorAssets() {\n"
"  static const std::vector<InspectorAsset> assets = {\n${table}  };\n"
"  return assets;\n}\n\n}  // namespace nuvari::service\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
