# Script mode: writes OUT, the table shell::FrontendAssets() of every file under DIR (dot files
# left out). The bytes are pulled in by the assembler (.incbin), which takes megabytes of bundle
# in no time; each file's hash is written beside it so that a changed file changes this source.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(SORT files)
set(blobs "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(SHA256 ${DIR}/${rel} hash)
  set(sym "tovi_frontend_asset_${index}")
  string(REPLACE "\\" "\\\\\\\\" abs "${DIR}/${rel}")
  string(REPLACE "\"" "\\\\\\\"" abs "${abs}")
  string(APPEND blobs "// ${rel} sha256 ${hash}
__asm__(\".section .rodata.tovi_frontend,\\\"a\\\",@progbits\\n.balign 16\\n\"
        \".globl ${sym}\\n.hidden ${sym}\\n${sym}:\\n.incbin \\\"${abs}\\\"\\n\"
        \".globl ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n.byte 0\\n.previous\\n\");
extern \"C\" const char ${sym}[];
extern \"C\" const char ${sym}_end[];
")
  string(APPEND entries "      {\"${rel}\", std::string_view(${sym}, ${sym}_end - ${sym})},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "no front-end files under ${DIR}")
endif()
file(WRITE ${OUT} "// Generated from ${DIR}; do not edit.
#include <string_view>

#include \"shell/assets.h\"

${blobs}
namespace shell {

Assets FrontendAssets() {
  static const Asset kFiles[] = {
${entries}  };
  return Assets(kFiles, ${index});
}

}  // namespace shell
")
