# Writes OUT, a C++ file that holds every file named in FILES (from DIR) as a
# ConsoleAsset, so the relay serves the console page from its own binary.
# Run by the build: cmake -DDIR=... -DOUT=... -DFILES="a;b" -P embed_assets.cmake
set(table "")
set(arrays "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "const char kFile${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Made by relay/console/embed_assets.cmake from relay/console/assets/.
#include \"console/assets.h\"

namespace qel::relay {
namespace {
${arrays}
const ConsoleAsset kAssets[] = {
${table}};
}  // namespace

const ConsoleAsset* consoleAsset(std::string_view name) {
  for (const ConsoleAsset& a : kAssets)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace qel::relay
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
