# Runs at install time (`cmake --install`, make deb's CPack): installs the
# manual's pages with their links rewritten for where the files are once
# installed, so that no link of the installed copy points at nothing.
#
# In the tree a page links what the tree holds. Installed, the pages,
# docs/examples/ and docs/plots/ keep their places relative to each other
# under the documentation folder, so those links stay as they are. The
# others are rewritten, each to a path relative to the installed page:
#   LICENSE                -> copyright in the documentation folder
#                             (Debian's form of the same terms)
#   CHANGELOG.md           -> changelog.gz (changelog without gzip) there
#   docs/man/NAME.SECTION  -> the installed man page, manSECTION/NAME.SECTION.gz
#   docs/man/              -> the man folder
# and a link to any other file of the tree, which is not installed (a
# source file, packaging/sysctl.conf), becomes its plain text: the page
# still names the file, for readers of the tree. A link whose target is in
# neither is left as it is, so the installed-manual check
# (tests/docs/links.sh --installed) reports it.
#
# Set by the install rule: VEK_SOURCE_DIR, VEK_PAGES (paths relative to
# the tree), VEK_DOC_DIR and VEK_MAN_DIR (relative to the prefix, or
# absolute), VEK_GZ_SUFFIX (".gz" when the man pages and the changelog
# are installed compressed, empty when not) and VEK_WORK_DIR.

# An install script runs under CMake's oldest policies; include() gives
# this file a policy scope of its own.
cmake_policy(VERSION 3.25)
foreach(dir DOC_DIR MAN_DIR)
  if(NOT IS_ABSOLUTE "${VEK_${dir}}")
    set(VEK_${dir} "${CMAKE_INSTALL_PREFIX}/${VEK_${dir}}")
  endif()
endforeach()

# The tree's paths that are installed elsewhere, and where: two lists, one
# entry each.
set(map_from LICENSE CHANGELOG.md docs/man)
set(map_to "${VEK_DOC_DIR}/copyright" "${VEK_DOC_DIR}/changelog${VEK_GZ_SUFFIX}" "${VEK_MAN_DIR}")
file(GLOB man_pages RELATIVE "${VEK_SOURCE_DIR}" "${VEK_SOURCE_DIR}/docs/man/*.[1-8]")
foreach(page IN LISTS man_pages)
  get_filename_component(name "${page}" NAME)
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section "${name}")
  list(APPEND map_from "${page}")
  list(APPEND map_to "${VEK_MAN_DIR}/man${section}/${name}${VEK_GZ_SUFFIX}")
endforeach()

# What keeps its place relative to the pages: the pages, the examples and
# the plots (not their data, which is not installed).
function(vek_installed_in_place path result)
  set(${result} FALSE PARENT_SCOPE)
  if(path IN_LIST VEK_PAGES OR path MATCHES "^docs/(examples|plots)(/|$)")
    if(NOT path MATCHES "^docs/plots/data(/|$)")
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# One key per output location, so installs of one build to two roots or
# prefixes at once do not write each other's files.
string(MD5 vek_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
foreach(page IN LISTS VEK_PAGES)
  file(READ "${VEK_SOURCE_DIR}/${page}" content)
  get_filename_component(page_dir "${page}" DIRECTORY)
  set(installed_dir "${VEK_DOC_DIR}")
  if(page_dir)
    set(installed_dir "${VEK_DOC_DIR}/${page_dir}")
  endif()
  string(REGEX MATCHALL "\\[[^]]*\\]\\([^) \t]+\\)" links "${content}")
  list(REMOVE_DUPLICATES links)
  foreach(link IN LISTS links)
    string(REGEX MATCH "^\\[(.*)\\]\\(([^)#]*)(#.*)?\\)$" parts "${link}")
    set(text "${CMAKE_MATCH_1}")
    set(target "${CMAKE_MATCH_2}")
    set(anchor "${CMAKE_MATCH_3}")
    # Other sites, and anchors within the page, stay.
    if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
      continue()
    endif()
    get_filename_component(absolute "${VEK_SOURCE_DIR}/${page_dir}/${target}" ABSOLUTE)
    file(RELATIVE_PATH tree_path "${VEK_SOURCE_DIR}" "${absolute}")
    vek_installed_in_place("${tree_path}" in_place)
    list(FIND map_from "${tree_path}" index)
    if(in_place)
      continue()
    elseif(NOT index EQUAL -1)
      list(GET map_to ${index} destination)
      file(RELATIVE_PATH relative "${installed_dir}" "${destination}")
      string(REPLACE "${link}" "[${text}](${relative}${anchor})" content "${content}")
    elseif(EXISTS "${absolute}" AND NOT tree_path MATCHES "^\\.\\.")
      string(REPLACE "${link}" "${text}" content "${content}")
    endif()
  endforeach()
  set(output "${VEK_WORK_DIR}/${vek_key}/${page}")
  file(WRITE "${output}" "${content}")
  file(INSTALL DESTINATION "${installed_dir}" TYPE FILE FILES "${output}")
endforeach()
