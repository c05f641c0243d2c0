# Warnings are errors on the project's own targets; generated and third-party
# code is compiled without them.
function(quilby_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()
