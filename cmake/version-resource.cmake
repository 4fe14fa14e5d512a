# The version resource of a Windows program: what the file's Properties
# dialog (Details) and inventory tools show, so that a station can tell
# which build it runs. Product name, file and product version (from
# project(VERSION)), description, original file name, copyright.
#
#   boardcheck_add_version_resource(TARGET "Description shown by Windows")
#
# Generates TARGET-version.rc in the build tree and adds it to the target's
# sources. Does nothing on other platforms, and nothing on a second call for
# the same target (a program has one version resource).
if(WIN32)
  enable_language(RC)
endif()

# The one copyright line of the project: the version resources, the zip's
# and the .deb's licence files.
set(BOARDCHECK_COPYRIGHT_YEARS 2026)
set(BOARDCHECK_COPYRIGHT_HOLDER "The boardcheck authors")

function(boardcheck_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(done ${target} BOARDCHECK_VERSION_RESOURCE)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES BOARDCHECK_VERSION_RESOURCE ON)

  # The binary version has four parts; a missing tweak part counts as 0.
  set(parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH}
            ${PROJECT_VERSION_TWEAK})
  list(TRANSFORM parts REPLACE "^$" 0)
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN parts "," binary_version)

  set(rc ${CMAKE_BINARY_DIR}/version-resources/${target}-version.rc)
  file(CONFIGURE OUTPUT ${rc} @ONLY CONTENT [=[
#include <winver.h>

VS_VERSION_INFO VERSIONINFO
FILEVERSION @binary_version@
PRODUCTVERSION @binary_version@
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE VFT2_UNKNOWN
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "CompanyName", "@BOARDCHECK_COPYRIGHT_HOLDER@"
      VALUE "FileDescription", "@description@"
      VALUE "FileVersion", "@PROJECT_VERSION@"
      VALUE "InternalName", "@target@"
      VALUE "LegalCopyright", "Copyright (c) @BOARDCHECK_COPYRIGHT_YEARS@ @BOARDCHECK_COPYRIGHT_HOLDER@, MIT licence"
      VALUE "OriginalFilename", "@target@.exe"
      VALUE "ProductName", "boardcheck"
      VALUE "ProductVersion", "@PROJECT_VERSION@"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
]=])
  target_sources(${target} PRIVATE ${rc})
endfunction()
