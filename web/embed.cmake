# Turns web/dashboard.html into a C++ source file at build time, together with
# the Content-Security-Policy that names the SHA-256 of its one inline <style>
# and one inline <script>, so the browser runs exactly this page's code and
# nothing injected beside it.
# Run as: cmake -DINPUT=web/dashboard.html -DOUTPUT=dashboard_page.cpp -P web/embed.cmake

file(READ "${INPUT}" page)

# The text between the opening and closing tag, exactly as the browser hashes it.
function(inline_block tag out)
  string(FIND "${page}" "<${tag}>" open)
  string(FIND "${page}" "</${tag}>" close)
  if(open EQUAL -1 OR close EQUAL -1)
    message(FATAL_ERROR "${INPUT}: no <${tag}> block")
  endif()
  string(LENGTH "<${tag}>" taglen)
  math(EXPR start "${open} + ${taglen}")
  math(EXPR len "${close} - ${start}")
  string(SUBSTRING "${page}" ${start} ${len} block)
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

inline_block(style style_text)
inline_block(script script_text)
string(SHA256 style_hex "${style_text}")
string(SHA256 script_hex "${script_text}")
hex_to_base64(${style_hex} style_hash)
hex_to_base64(${script_hex} script_hash)

set(delimiter "korvo_page")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter )${delimiter}\"")
endif()

set(policy "default-src 'none'; script-src 'sha256-${script_hash}'; style-src 'sha256-${style_hash}'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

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

}  // namespace korvo
")
# Only a changed page recompiles the file.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
