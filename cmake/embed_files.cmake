# tovi_embed_files(target dir header type func): every file under dir becomes part of target as a
# sorted table of `type` {path relative to dir, bytes}, returned by `std::span<const type> func()`
# as declared in header. The table is regenerated whenever a file under dir changes, so the
# program never needs the source tree at run time.
function(tovi_embed_files target dir header type func)
  string(MAKE_C_IDENTIFIER "${func}" name)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  list(SORT files)
  set(out ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DHEADER=${header} -DTYPE=${type}
            -DFUNC=${func}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files_gen.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_files_gen.cmake
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
