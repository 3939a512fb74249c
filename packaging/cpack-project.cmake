# Read by cpack before it builds a package: a Debian package must declare its
# dependencies, and CPack would quietly leave the Depends: line out when
# dpkg-shlibdeps (package dpkg-dev) or file is missing.
if(CPACK_GENERATOR MATCHES "DEB")
  foreach(tool dpkg-shlibdeps file)
    find_program(TARVEX_TOOL_${tool} ${tool})
    if(NOT TARVEX_TOOL_${tool})
      message(FATAL_ERROR "${tool} is missing (apt-get install dpkg-dev file): "
                          "the package would declare no dependencies")
    endif()
  endforeach()
endif()
