# Unity batches that the build writes itself. CMake's own batch files include their
# sources by absolute path, so in a checkout at another path (CI's fresh clone) every
# batch misses ccache. These batch files include their sources by a path relative to
# the batch file, and ccache (CCACHE_BASEDIR at the checkout) then sees the same
# input wherever the checkout lies, as long as the build folder sits at the same place
# inside it.
#
# A batch holds VANTLE_UNITY_BATCH sources in the target's order; the sources stay in
# the target as headers, so IDEs and compile_commands.json still list them. A source
# marked SKIP_UNITY_BUILD_INCLUDE compiles on its own.
function(vantle_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/unity/${target})
  file(MAKE_DIRECTORY ${batch_dir})

  set(batches "")
  set(text "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${source_dir}/${src}")
    endif()
    get_source_file_property(skip ${src} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUDE)
    if(skip)
      continue()
    endif()
    file(RELATIVE_PATH rel ${batch_dir} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    set_source_files_properties(${src} TARGET_DIRECTORY ${target}
                                PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL ${VANTLE_UNITY_BATCH})
      _vantle_write_batch(${batch_dir} ${index} "${text}" batches)
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    _vantle_write_batch(${batch_dir} ${index} "${text}" batches)
  endif()
  target_sources(${target} PRIVATE ${batches})
endfunction()

# Writes one batch file only when its text changed, so a CMake re-run does not make
# every batch out of date.
function(_vantle_write_batch dir index text out_list)
  set(path ${dir}/batch_${index}.cpp)
  file(WRITE ${path}.new "${text}")
  file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.new)
  set(list ${${out_list}})
  list(APPEND list ${path})
  set(${out_list} ${list} PARENT_SCOPE)
endfunction()
