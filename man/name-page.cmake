# cmake -DPAGE=FILE -DFROM=NAME -DTO=NAME -P name-page.cmake
#
# Gives the page that help2man made for the program FROM the installed name
# TO: in its title line and its NAME section.  help2man takes the name from
# the program's version block, which names the command as it is built.
cmake_minimum_required(VERSION 3.25)
file(READ "${PAGE}" page)
string(TOUPPER "${FROM}" from_title)
string(TOUPPER "${TO}" to_title)
foreach(pair "\n.TH ${from_title} \"|\n.TH ${to_title} \""
             "\n.SH NAME\n${FROM} \\-|\n.SH NAME\n${TO} \\-")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 old)
  list(GET pair 1 new)
  string(FIND "${page}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE}: no `${old}` to rename")
  endif()
  string(REPLACE "${old}" "${new}" page "${page}")
endforeach()
file(WRITE "${PAGE}" "${page}")
