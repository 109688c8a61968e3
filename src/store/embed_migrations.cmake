# Writes a C++ source holding every migration file, in file-name order, as
# byte arrays, so the program never reads them at run time.
# Inputs: MIGRATIONS_DIR, OUTPUT.
file(GLOB files RELATIVE ${MIGRATIONS_DIR} ${MIGRATIONS_DIR}/*.sql)
list(SORT files COMPARE STRING)

set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${MIGRATIONS_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${i}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from src/store/migrations; do not edit.
#include \"store/migrations.hpp\"

namespace quorlane::store::internal {
namespace {
${body}
const MigrationFile kMigrations[] = {
${table}};
}  // namespace

std::span<const MigrationFile> EmbeddedMigrations() { return kMigrations; }

}  // namespace quorlane::store::internal
")

# Only touch the output when it changes, so unrelated edits rebuild nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
