# A station program in a folder of its own (boardlog, boardreport): its
# version resource on Windows and its place in both packages, the folder
# of the .exe files in the zip, bin/ elsewhere.
#
#   boardcheck_add_station_program(TARGET "Description shown by Windows")
function(boardcheck_add_station_program target description)
  boardcheck_add_version_resource(${target} "${description}")
  # What --version prints.
  target_compile_definitions(${target} PRIVATE BOARDCHECK_VERSION="${PROJECT_VERSION}")
  if(WIN32)
    install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT programs)
  else()
    install(TARGETS ${target} RUNTIME DESTINATION bin COMPONENT programs)
  endif()
endfunction()
