# Assembles the engine's third-party licence notices from the Debian
# copyright files of the libraries the engine and the user interface link:
# a header block, then one block per distinct licence text,
#
#   PACKAGES:
#   <package> (<version>)
#   ...
#   <empty line>
#   <licence text>
#
# blocks separated by "\n\n=====\n\n". Packages whose copyright files are
# identical (one source package) share a block.
#
#   lumaphore_third_party_licenses(<output file> <package>...)

function(lumaphore_third_party_licenses output)
  set(separator "\n\n=====\n\n")
  set(content "Third-party software used by the Lumaphore engine and user interface.\nAssembled from the Debian copyright files of the installed packages.")
  set(texts "")
  set(index 0)
  foreach(package IN LISTS ARGN)
    set(file /usr/share/doc/${package}/copyright)
    if(NOT EXISTS ${file})
      message(STATUS "licence notices: no copyright file for ${package}")
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} text)
    string(STRIP "${text}" text)
    string(MD5 key "${text}")
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                    OUTPUT_VARIABLE version ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(line "${package}")
    if(version)
      set(line "${package} (${version})")
    endif()
    if(NOT DEFINED block_${key})
      set(block_${key} ${index})
      set(text_${index} "${text}")
      set(lines_${index} "${line}")
      list(APPEND texts ${index})
      math(EXPR index "${index} + 1")
    else()
      set(i ${block_${key}})
      string(APPEND lines_${i} "\n${line}")
    endif()
  endforeach()
  foreach(i IN LISTS texts)
    string(APPEND content "${separator}PACKAGES:\n${lines_${i}}\n\n${text_${i}}")
  endforeach()
  string(APPEND content "\n")
  set(tmp ${output}.tmp)
  file(WRITE ${tmp} "${content}")
  configure_file(${tmp} ${output} COPYONLY)
  file(REMOVE ${tmp})
endfunction()
