# The generated web files (scripts/build-web.sh writes them into web/static
# from the npm packages that `npm ci` installs):
#   css/tailwind.css, js/htmx.min.js, js/marked.min.js
#
# mq_web_assets_plan(<source-root> <out-var>)
#   Sets <out-var> to "build" when Node.js and the npm packages are present
#   (the build then runs scripts/build-web.sh itself), or to "present" when
#   they are not but the generated files already exist. Otherwise stops the
#   configuration with a message naming the command to run: a server built
#   without them answers 404 for its scripts and stylesheet.
#
# Also runs as a script, for checking the decision with a given PATH:
#   cmake -DMQ_WEB_ROOT=<source-root> -P cmake/WebAssets.cmake
# prints "web assets: <plan>" or fails with the message.

set(MQ_WEB_GENERATED css/tailwind.css js/htmx.min.js js/marked.min.js)
set(MQ_WEB_PACKAGES htmx.org marked tailwindcss)

function(mq_web_assets_plan root out)
  # Only the PATH counts: the web build runs `node` from it.
  find_program(node_exe node NO_CACHE NO_DEFAULT_PATH PATHS ENV PATH)
  set(packages_present TRUE)
  foreach(pkg ${MQ_WEB_PACKAGES})
    if(NOT EXISTS ${root}/node_modules/${pkg}/package.json)
      set(packages_present FALSE)
    endif()
  endforeach()
  if(node_exe AND packages_present)
    set(${out} build PARENT_SCOPE)
    return()
  endif()

  set(missing "")
  foreach(f ${MQ_WEB_GENERATED})
    if(NOT EXISTS ${root}/web/static/${f})
      list(APPEND missing web/static/${f})
    endif()
  endforeach()
  if(NOT missing)
    set(${out} present PARENT_SCOPE)
    return()
  endif()

  if(NOT node_exe)
    set(why "Node.js (node) is not on PATH")
  else()
    set(why "the npm packages are not installed (no node_modules)")
  endif()
  list(JOIN missing ", " missing_text)
  message(FATAL_ERROR
    "The web assets ${missing_text} are missing and cannot be built here: ${why}.\n"
    "Run scripts/setup.sh (it installs Node.js and npm when they are missing, runs npm ci "
    "and scripts/build-web.sh), then run cmake again.")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT MQ_WEB_ROOT)
    message(FATAL_ERROR "usage: cmake -DMQ_WEB_ROOT=<source-root> -P cmake/WebAssets.cmake")
  endif()
  mq_web_assets_plan(${MQ_WEB_ROOT} plan)
  message("web assets: ${plan}")
endif()
