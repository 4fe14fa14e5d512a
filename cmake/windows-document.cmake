# Script mode: one document of the Windows package as a station's Notepad
# shows it, plain ASCII with CR LF line ends; a manual page with its
# Windows sections (the register windows set), without its Linux ones.
#   cmake -DINPUT=man/tiltcheck.1 -DOUTPUT=tiltcheck.txt -DFORMATTER=/usr/bin/groff
#         -P windows-document.cmake      a manual page, formatted, headed
#                                        with OUTPUT's name
#   cmake -DINPUT=LICENSE -DOUTPUT=LICENSE.txt -P windows-document.cmake
#                                        a text file as it is
# FORMATTER is groff or mandoc; both lay the page out for an 80-column
# terminal, without the overstrikes or escape sequences of bold and
# underlined text.
foreach(var INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows-document.cmake: ${var} is not set")
  endif()
endforeach()

if(DEFINED FORMATTER)
  # The page's Windows sections: the register windows set before its first
  # line selects them (.if r windows) and drops the Linux ones, for either
  # formatter (mandoc takes no -r).
  file(READ ${INPUT} page)
  # A page that covers two commands is headed with the name it is shown
  # under: loopcheck-ft2232.txt reads LOOPCHECK-FT2232(1), not the page's
  # first command.
  get_filename_component(title ${OUTPUT} NAME_WE)
  string(TOUPPER "${title}" title)
  string(REPLACE "-" "\\\\-" title "${title}") # a literal \- in the replacement
  string(REGEX REPLACE "(^|\n)\\.TH [^ \n]+ " "\\1.TH ${title} " page "${page}")
  set(windows_page ${OUTPUT}.windows.1)
  file(WRITE ${windows_page} ".nr windows 1\n${page}")
  get_filename_component(formatter_name ${FORMATTER} NAME)
  if(formatter_name MATCHES "^mandoc")
    set(command ${FORMATTER} -Tascii -O width=78 ${windows_page})
  else()
    # -P-cbou: no escape sequences, no overstriking, no underlining;
    # -rHY=0: no hyphenated words, which read badly in a text editor.
    set(command ${FORMATTER} -man -Tascii -P-cbou -rLL=78n -rHY=0 -ww ${windows_page})
  endif()
  execute_process(COMMAND ${command} OUTPUT_VARIABLE text ERROR_VARIABLE messages
                  RESULT_VARIABLE result)
  file(REMOVE ${windows_page})
  if(NOT result EQUAL 0 OR NOT messages STREQUAL "")
    message(FATAL_ERROR "${formatter_name} on ${INPUT} (status ${result}):\n${messages}")
  endif()
  if(formatter_name MATCHES "^mandoc")
    # mandoc's ASCII output still marks bold as c<BS>c and underline as
    # _<BS>c: keep the character, drop the mark.
    string(ASCII 8 backspace)
    string(REGEX REPLACE "_${backspace}" "" text "${text}")
    string(REGEX REPLACE ".${backspace}" "" text "${text}")
  endif()
else()
  file(READ ${INPUT} text)
endif()

string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
if(NOT text MATCHES "\r\n$")
  string(APPEND text "\r\n")
endif()
file(WRITE ${OUTPUT} "${text}")
