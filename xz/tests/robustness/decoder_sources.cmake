# tavik_decoder_sources(VAR): the absolute paths of the decoder's and the
# boot routines' sources as their host libraries list them, for the builds
# that compile them once more with sanitizers.
function(tavik_decoder_sources var)
  set(result)
  foreach(library tavik_xz_host tavik_boot_host)
    get_target_property(sources ${library} SOURCES)
    get_target_property(dir ${library} SOURCE_DIR)
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      list(APPEND result ${source})
    endforeach()
  endforeach()
  set(${var} ${result} PARENT_SCOPE)
endfunction()
