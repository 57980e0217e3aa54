# Writes a C++ source holding the page files as byte arrays.
#   cmake -DOUT=file.cpp -DFILES="a;b" [-DBASE=folder] -P embed.cmake
# A file is named by its path below BASE (e.g. "leaflet/leaflet.js"), or
# where it lies elsewhere, by its file name.
separate_arguments(FILES)
set(body "// Generated at build time from web/. Do not edit.\n#include \"web/webfiles.h\"\n\nnamespace web {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f ${FILES})
  get_filename_component(name ${f} NAME)
  if(BASE AND f MATCHES "^${BASE}/")
    file(RELATIVE_PATH name ${BASE} ${f})
  endif()
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(file${i}), ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "} // namespace\n\nstd::optional<std::string_view> builtinFile(std::string_view name) {\n  static const struct { std::string_view name; std::string_view data; } files[] = {\n${table}    {\"\", {}},\n  };\n  for (const auto& f : files)\n    if (!f.name.empty() && f.name == name) return f.data;\n  return std::nullopt;\n}\n\n} // namespace web\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
