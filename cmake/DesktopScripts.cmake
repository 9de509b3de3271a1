# Cuts the desktop bridge script (web/desktop/desktop-bridge.js) into one of
# its two variants and, for the suite, fills in the update banner.
#
#   cmake -DVARIANT=server -DBRIDGE=<source> -DOUT_JS=<file> -P DesktopScripts.cmake
#     writes the server's static copy of the bridge script.
#   cmake -DVARIANT=suite -DBRIDGE=<source> -DUPDATE=<source> -DDOWNLOAD_URL=<url>
#         -DOUT_DIR=<folder> -P DesktopScripts.cmake
#     writes <folder>/desktop-bridge.js, <folder>/desktop-update.js and
#     <folder>/desktop_scripts_embed.cpp, which defines
#     mq::suite::desktop_scripts_embed::Bridge() and Update().
#
# The source marks variant-only lines with "//#if server" or "//#if suite"
# and "//#endif" on lines of their own (no nesting). A variant drops the
# other variant's blocks whole and keeps its own without the marker lines.
cmake_minimum_required(VERSION 3.25)

# Removes every line holding `marker`, through the next line holding
# `end_marker` when one is given (a whole block), else that line alone.
function(mq_cut_lines text_var marker end_marker)
  set(text "${${text_var}}")
  while(TRUE)
    string(FIND "${text}" "${marker}" b)
    if(b EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${b} head)
    string(FIND "${head}" "\n" line_start REVERSE)
    math(EXPR line_start "${line_start} + 1")
    string(SUBSTRING "${text}" ${b} -1 tail)
    if(NOT end_marker STREQUAL "")
      string(FIND "${tail}" "${end_marker}" e)
      if(e EQUAL -1)
        message(FATAL_ERROR "desktop scripts: \"${marker}\" without \"${end_marker}\"")
      endif()
      string(SUBSTRING "${tail}" ${e} -1 tail)
    endif()
    string(FIND "${tail}" "\n" nl)
    if(nl EQUAL -1)
      set(tail "")
    else()
      math(EXPR nl "${nl} + 1")
      string(SUBSTRING "${tail}" ${nl} -1 tail)
    endif()
    string(SUBSTRING "${text}" 0 ${line_start} keep)
    set(text "${keep}${tail}")
  endwhile()
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

function(mq_bridge_variant out_var source variant)
  file(READ "${source}" text)
  if(variant STREQUAL "server")
    set(other "suite")
  elseif(variant STREQUAL "suite")
    set(other "server")
  else()
    message(FATAL_ERROR "desktop scripts: unknown variant \"${variant}\"")
  endif()
  mq_cut_lines(text "//#if ${other}" "//#endif")
  mq_cut_lines(text "//#if ${variant}" "")
  mq_cut_lines(text "//#endif" "")
  string(FIND "${text}" "//#if" stray)
  if(NOT stray EQUAL -1)
    message(FATAL_ERROR "desktop scripts: unknown marker in ${source}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes `content` to `path` unless it already holds exactly that.
function(mq_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

if(NOT BRIDGE)
  message(FATAL_ERROR "desktop scripts: BRIDGE is not set")
endif()
mq_bridge_variant(bridge "${BRIDGE}" "${VARIANT}")

if(VARIANT STREQUAL "server")
  mq_write_if_changed("${OUT_JS}" "${bridge}")
  return()
endif()

# The download page goes into a single-quoted script string.
if(NOT DOWNLOAD_URL MATCHES "^https?://[A-Za-z0-9._~:/?#@!$&()*+,=%-]+$")
  message(FATAL_ERROR "desktop scripts: MQ_DOWNLOAD_PAGE_URL \"${DOWNLOAD_URL}\" is not a plain http(s) address")
endif()
file(READ "${UPDATE}" update)
string(REPLACE "@MQ_DOWNLOAD_PAGE_URL@" "${DOWNLOAD_URL}" update "${update}")

file(MAKE_DIRECTORY "${OUT_DIR}")
mq_write_if_changed("${OUT_DIR}/desktop-bridge.js" "${bridge}")
mq_write_if_changed("${OUT_DIR}/desktop-update.js" "${update}")
foreach(script bridge update)
  string(FIND "${${script}}" ")zqjs\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "desktop scripts: the ${script} script holds the literal's end mark")
  endif()
endforeach()
set(cpp "// Generated from web/desktop by cmake/DesktopScripts.cmake: do not edit.\n")
string(APPEND cpp "#include <string_view>\n\nnamespace mq::suite::desktop_scripts_embed {\n\n")
string(APPEND cpp "std::string_view Bridge() {\n  static constexpr std::string_view s = R\"zqjs(${bridge})zqjs\";\n  return s;\n}\n\n")
string(APPEND cpp "std::string_view Update() {\n  static constexpr std::string_view s = R\"zqjs(${update})zqjs\";\n  return s;\n}\n\n")
string(APPEND cpp "}  // namespace mq::suite::desktop_scripts_embed\n")
mq_write_if_changed("${OUT_DIR}/desktop_scripts_embed.cpp" "${cpp}")
