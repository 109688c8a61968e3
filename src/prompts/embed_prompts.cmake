# Writes a C++ source holding every prompts/*.md file as a byte array behind a
# std::string_view named after the file (worker_new.md -> WorkerNew), so the
# daemon never reads them at run time. Inputs: PROMPTS_DIR, OUTPUT.
file(GLOB files RELATIVE ${PROMPTS_DIR} ${PROMPTS_DIR}/*.md)
list(SORT files COMPARE STRING)

set(arrays "")
set(views "")
foreach(name IN LISTS files)
  string(REGEX REPLACE "\\.md$" "" stem "${name}")
  string(REPLACE "_" ";" words "${stem}")
  set(ident "")
  foreach(word IN LISTS words)
    string(SUBSTRING "${word}" 0 1 head)
    string(SUBSTRING "${word}" 1 -1 tail)
    string(TOUPPER "${head}" head)
    string(APPEND ident "${head}${tail}")
  endforeach()
  file(READ ${PROMPTS_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char k${ident}[] = {${bytes} 0};\n")
  string(APPEND views "constinit const std::string_view ${ident}(k${ident}, ${size});\n")
endforeach()

set(content "// Generated from prompts/*.md; do not edit.
#include \"prompts/prompts.hpp\"

namespace quorlane::prompts {
namespace {
${arrays}}  // namespace

${views}
}  // namespace quorlane::prompts
")

# Only touch the output when it changes, so unrelated edits rebuild nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
