# Turns web/dashboard.html into a C++ source file at build time, together with
# the Content-Security-Policy that names the SHA-256 of its one inline <style>
# and one inline <script>, so the browser runs exactly this page's code and
# nothing injected beside it. CONTROL (web/dashboard_control.html) is the part
# the page gains when the control API is served: its own <style> and <script>,
# whose hashes a second policy names beside the page's.
# Run as: cmake -DINPUT=web/dashboard.html -DCONTROL=web/dashboard_control.html
#         -DOUTPUT=dashboard_page.cpp -P web/embed.cmake

file(READ "${INPUT}" page)
file(READ "${CONTROL}" control)

# The text between the opening and closing tag, exactly as the browser hashes it.
function(inline_block source tag out)
  string(FIND "${source}" "<${tag}>" open)
  string(FIND "${source}" "</${tag}>" close)
  if(open EQUAL -1 OR close EQUAL -1)
    message(FATAL_ERROR "no <${tag}> block in ${INPUT} or ${CONTROL}")
  endif()
  string(LENGTH "<${tag}>" taglen)
  math(EXPR start "${open} + ${taglen}")
  math(EXPR len "${close} - ${start}")
  string(SUBSTRING "${source}" ${start} ${len} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

# CSP hash sources are base64 of the raw digest; CMake gives it in hex.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hexlen)
  set(result "")
  set(pos 0)
  while(pos LESS hexlen)
    math(EXPR left "${hexlen} - ${pos}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${pos} ${left} group)
    # Pad the group to three bytes; the missing bytes become "=".
    set(padded "${group}000000")
    string(SUBSTRING "${padded}" 0 6 padded)
    math(EXPR value "0x${padded}")
    set(chars "")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 c)
      string(APPEND chars "${c}")
    endforeach()
    if(left EQUAL 2)
      string(SUBSTRING "${chars}" 0 2 chars)
      string(APPEND chars "==")
    elseif(left EQUAL 4)
      string(SUBSTRING "${chars}" 0 3 chars)
      string(APPEND chars "=")
    endif()
    string(APPEND result "${chars}")
    math(EXPR pos "${pos} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The CSP hash source of a source's inline block.
function(block_hash source tag out)
  inline_block("${source}" ${tag} text)
  string(SHA256 hex "${text}")
  hex_to_base64(${hex} hash)
  set(${out} "'sha256-${hash}'" PARENT_SCOPE)
endfunction()

block_hash("${page}" style style_hash)
block_hash("${page}" script script_hash)
block_hash("${control}" style control_style_hash)
block_hash("${control}" script control_script_hash)

set(delimiter "korvo_page")
foreach(source page control)
  string(FIND "${${source}}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} or ${CONTROL} holds the raw string delimiter )${delimiter}\"")
  endif()
endforeach()

set(rest "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
set(policy "default-src 'none'; script-src ${script_hash}; style-src ${style_hash}; ${rest}")
set(control_policy "default-src 'none'; script-src ${script_hash} ${control_script_hash}; style-src ${style_hash} ${control_style_hash}; ${rest}")

file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from web/dashboard.html by web/embed.cmake; edit those, not this.
#include \"status/dashboard.hpp\"

namespace korvo {

std::string_view dashboardSource() {
  return R\"${delimiter}(${page})${delimiter}\";
}

std::string_view dashboardPolicy() {
  return \"${policy}\";
}

std::string_view dashboardControlSource() {
  return R\"${delimiter}(${control})${delimiter}\";
}

std::string_view dashboardControlPolicy() {
  return \"${control_policy}\";
}

}  // namespace korvo
")
# Only a changed page recompiles the file.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
