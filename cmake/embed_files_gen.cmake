# Script mode: writes OUT, a C++ table of every file under DIR as raw bytes (hex, so any content
# is safe), sorted by relative path.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ ${DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kData${index}[] = {${bytes} 0};\n")
  list(APPEND entries "{\"${rel}\", std::string_view(kData${index}, ${size})}")
  math(EXPR index "${index} + 1")
endforeach()
list(JOIN entries ",\n    " table)
if(index EQUAL 0)
  set(table "{\"\", std::string_view()}")
endif()
set(content "// Generated from ${DIR}; do not edit.
#include <span>
#include <string_view>

#include \"${HEADER}\"

namespace {
${body}
const ${TYPE} kFiles[] = {
    ${table}};
}  // namespace

std::span<const ${TYPE}> ${FUNC}() {
  return std::span<const ${TYPE}>(kFiles, ${index});
}
")
file(WRITE ${OUT}.tmp "${content}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
