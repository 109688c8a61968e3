# Writes a C++ source that embeds every file below WEB_DIR except the
# top-level placeholder .gitkeep: its relative path, its bytes, its content
# type and a strong ETag. The bytes come in through the assembler's .incbin,
# so a build of several MB compiles in a moment instead of as a huge array
# initialiser. quorlane::web::internal::<FUNCTION>() returns the table sorted
# by path. Inputs: WEB_DIR, OUTPUT, FUNCTION (an identifier; it also names the
# symbols, so two trees can live in one program).
set(files "")
if(IS_DIRECTORY "${WEB_DIR}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
endif()
list(REMOVE_ITEM files ".gitkeep")
list(SORT files COMPARE STRING)

# The content type from the last extension, case-insensitively.
function(web_content_type name out)
  set(ext "")
  if(name MATCHES "\\.([^./]+)$")
    string(TOLOWER "${CMAKE_MATCH_1}" ext)
  endif()
  set(utf8 "; charset=utf-8")
  if(ext STREQUAL "html")
    set(type "text/html${utf8}")
  elseif(ext STREQUAL "js" OR ext STREQUAL "mjs")
    set(type "text/javascript${utf8}")
  elseif(ext STREQUAL "css")
    set(type "text/css${utf8}")
  elseif(ext STREQUAL "txt")
    set(type "text/plain${utf8}")
  elseif(ext STREQUAL "json" OR ext STREQUAL "map")
    set(type "application/json")
  elseif(ext STREQUAL "svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL "ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL "png")
    set(type "image/png")
  elseif(ext STREQUAL "webp")
    set(type "image/webp")
  elseif(ext STREQUAL "jpg" OR ext STREQUAL "jpeg")
    set(type "image/jpeg")
  elseif(ext STREQUAL "gif")
    set(type "image/gif")
  elseif(ext STREQUAL "woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL "woff")
    set(type "font/woff")
  elseif(ext STREQUAL "wasm")
    set(type "application/wasm")
  else()
    set(type "application/octet-stream")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  set(abs "${WEB_DIR}/${name}")
  set(sym "quorlane_web_${FUNCTION}_${i}")
  file(SIZE "${abs}" size)
  file(SHA256 "${abs}" sha)
  string(SUBSTRING "${sha}" 0 32 tag)
  web_content_type("${name}" type)

  # The assembler reads the path inside a quoted string.
  string(REPLACE "\\" "\\\\" asm_path "${abs}")
  string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
  string(APPEND asm "  .globl ${sym}\n  .hidden ${sym}\n  .type ${sym}, %object\n"
                    "  .balign 16\n${sym}:\n  .incbin \"${asm_path}\"\n"
                    "  .size ${sym}, . - ${sym}\n")

  string(REPLACE "\\" "\\\\" c_path "${name}")
  string(REPLACE "\"" "\\\"" c_path "${c_path}")
  string(APPEND decls "__attribute__((visibility(\"hidden\"))) extern const char ${sym}[];\n")
  string(APPEND table
    "    File{\"${c_path}\", std::string_view(${sym}, ${size}), \"${type}\", \"\\\"${tag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(asm_block "")
set(decl_block "")
if(i GREATER 0)
  # The ETags are part of this text, so a changed byte changes the source and
  # the object is rebuilt (the compiler's own dependency scan misses .incbin).
  set(asm_block "asm(R\"quorlane_embed(
  .pushsection .rodata
${asm}  .popsection
)quorlane_embed\");

extern \"C\" {
${decls}}
")
endif()

set(content "// Generated from ${WEB_DIR} by src/web/embed_web.cmake; do not edit.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include \"web/web.hpp\"

${asm_block}
namespace quorlane::web::internal {

const std::vector<File>& ${FUNCTION}() {
  static const std::vector<File> files = [] {
    const std::array<File, ${i}> table = {{
${table}    }};
    std::vector<File> sorted(table.begin(), table.end());
    std::ranges::sort(sorted, {}, &File::Path);
    return sorted;
  }();
  return files;
}

}  // namespace quorlane::web::internal
")

# Only touch the output when it changes, so unrelated edits rebuild nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
