# Runs at install time (`cmake --install`, make deb's CPack), not at
# configure time: fills a template with the directories of the prefix being
# installed to, so a unit's ExecStart= and the pkg-config file name where the
# files really go, whether the prefix was given when configuring
# (-DCMAKE_INSTALL_PREFIX) or when installing (--prefix).
#
# Set by the install rule: VEK_TEMPLATE, VEK_NAME, VEK_DESTINATION (relative
# to the prefix, or absolute), VEK_WORK_DIR, and the GNUInstallDirs values
# VEK_SBINDIR, VEK_BINDIR, VEK_LIBDIR, VEK_INCLUDEDIR, VEK_DATADIR,
# VEK_LIBEXECDIR as configured (usually relative), and VEK_PROGRAM (set:
# installed executable).
set(VEK_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir SBINDIR BINDIR LIBDIR INCLUDEDIR DATADIR LIBEXECDIR DESTINATION)
  if(NOT IS_ABSOLUTE "${VEK_${dir}}")
    set(VEK_${dir} "${VEK_PREFIX}/${VEK_${dir}}")
  endif()
endforeach()
# One folder per destination root and prefix: installs of the same build to
# two prefixes at once do not write each other's files.
string(MD5 vek_key "$ENV{DESTDIR}|${VEK_PREFIX}")
set(vek_output "${VEK_WORK_DIR}/${vek_key}/${VEK_NAME}")
configure_file("${VEK_TEMPLATE}" "${vek_output}" @ONLY)
if(VEK_PROGRAM)
  file(INSTALL DESTINATION "${VEK_DESTINATION}" TYPE PROGRAM FILES "${vek_output}")
else()
  file(INSTALL DESTINATION "${VEK_DESTINATION}" TYPE FILE FILES "${vek_output}")
endif()
